// The connector name of a DRM state-file line: it becomes a path component that
// is written to, so only a plain name that fits is taken.
#include <gtest/gtest.h>

#include "test_video_tx.h"

namespace
{

struct NameCase {
    const char *line;
    int ret;
    const char *name;
};

class ConnectorName : public testing::TestWithParam<NameCase>
{
};

TEST_P(ConnectorName, PlainNamesOnly)
{
    const NameCase c = GetParam();
    char name[16] = "untouched";
    EXPECT_EQ(video_tx_connector_name(c.line, name, sizeof name), c.ret) << c.line;
    EXPECT_STREQ(name, c.ret == 0 ? c.name : "untouched");
}

INSTANTIATE_TEST_SUITE_P(
    Table, ConnectorName,
    testing::Values(NameCase{"connector[35]: HDMI-A-1\n", 0, "HDMI-A-1"},
                    NameCase{"connector[36]: Writeback-1", 0, "Writeback-1"},
                    NameCase{"  connector[35]:\tDP-2  extra", 0, "DP-2"},
                    NameCase{"connector[35]: ../../power", -1, ""},
                    NameCase{"connector[35]: HDMI/A", -1, ""},
                    NameCase{"connector[35]: ", -1, ""},
                    NameCase{"connector[35]: ABCDEFGHIJKLMNOP", -1, ""}, // 16: no room for NUL
                    NameCase{"connector[35]: ABCDEFGHIJKLMNO", 0, "ABCDEFGHIJKLMNO"}));

} // namespace
