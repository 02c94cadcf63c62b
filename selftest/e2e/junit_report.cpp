/*
 * Parses a JUnit XML report with libxml2 and compares it with the expected cases, returning a text
 * for the first mismatch or an empty string when everything holds. The checks go from the outside
 * in: document, root, the single suite and its attributes, the suite's children, then each
 * expected case and the totals. Later steps rely on earlier ones, since the cases are looked up in
 * a map filled while the children are walked. The node pointers belong to the parsed document,
 * which is freed on return, so none may outlive the call.
 */
#include "junit_report.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>

namespace
{

// A missing attribute and an empty one both give "", so the callers' empty tests cover the two at
// once.
std::string attr(xmlNode *n, const char *name)
{
    xmlChar *v = xmlGetProp(n, reinterpret_cast<const xmlChar *>(name));
    if (!v)
        return {};
    // xmlGetProp hands over an allocated copy, so it goes into a string before it is freed.
    std::string s(reinterpret_cast<char *>(v));
    xmlFree(v);
    return s;
}

bool is(xmlNode *n, const char *name)
{
    return n->type == XML_ELEMENT_NODE && std::strcmp(reinterpret_cast<const char *>(n->name), name) == 0;
}

// Skips the text nodes that indentation leaves between tags, so that the size checks below count
// elements alone.
std::vector<xmlNode *> elements(xmlNode *parent)
{
    std::vector<xmlNode *> out;
    for (xmlNode *c = parent->children; c; c = c->next)
        if (c->type == XML_ELEMENT_NODE)
            out.push_back(c);
    return out;
}

// The whole string must be consumed: "12" passes, while "1.5" stops at the point and fails. The
// empty string is refused first, because strtol would leave end on its terminator and let it
// through.
bool whole_number(const std::string &s)
{
    if (s.empty())
        return false;
    char *end = nullptr;
    std::strtol(s.c_str(), &end, 10);
    return *end == '\0';
}

bool decimal(const std::string &s)
{
    if (s.empty())
        return false;
    char *end = nullptr;
    std::strtod(s.c_str(), &end);
    return *end == '\0';
}

} // namespace

std::string check_junit_report(const std::string &path, const std::vector<ExpectedCase> &cases)
{
    // The options keep the parser off the network and silent, so a bad file is reported through
    // the returned text only.
    std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)> doc(
        xmlReadFile(path.c_str(), nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING),
        xmlFreeDoc);
    if (!doc)
        return path + ": missing or not well-formed XML";
    xmlNode *root = xmlDocGetRootElement(doc.get());
    if (!root || !is(root, "testsuites"))
        return "the root is not <testsuites>";
    const std::vector<xmlNode *> suites = elements(root);
    if (suites.size() != 1 || !is(suites[0], "testsuite"))
        return "<testsuites> does not hold exactly one <testsuite>";
    xmlNode *suite = suites[0];
    if (attr(suite, "name") != "UTF")
        return "testsuite name '" + attr(suite, "name") + "'";
    for (const char *a : {"errors", "tests", "failures"})
        if (!whole_number(attr(suite, a)))
            return std::string("testsuite ") + a + " '" + attr(suite, a) + "'";
    if (!decimal(attr(suite, "time")))
        return "testsuite time '" + attr(suite, "time") + "'";
    std::tm tm{};
    const std::string stamp = attr(suite, "timestamp");
    // strptime returns null on a mismatch, otherwise the first unread character; anything after
    // the seconds, such as a fraction, is therefore refused too.
    const char *end = strptime(stamp.c_str(), "%Y-%m-%d %H:%M:%S", &tm);
    if (!end || *end)
        return "testsuite timestamp '" + stamp + "'";

    std::map<std::string, xmlNode *> found;
    bool properties = false;
    for (xmlNode *e : elements(suite)) {
        if (is(e, "properties")) {
            const std::vector<xmlNode *> p = elements(e);
            properties = p.size() == 1 && is(p[0], "property") && attr(p[0], "name") == "vendor" &&
                         !attr(p[0], "value").empty();
        } else if (is(e, "testcase")) {
            if (attr(e, "classname").empty() || !decimal(attr(e, "time")))
                return "testcase '" + attr(e, "name") + "' without classname or time";
            found[attr(e, "name")] = e;
        } else {
            return std::string("unexpected <") + reinterpret_cast<const char *>(e->name) + ">";
        }
    }
    if (!properties)
        return "no vendor property";

    long failed = 0;
    for (const ExpectedCase &c : cases) {
        const auto at = found.find(c.test);
        if (at == found.end())
            return std::string("no testcase '") + c.test + "'";
        std::string failure_text;
        bool has_failure = false;
        for (xmlNode *child : elements(at->second)) {
            if (!is(child, "failure"))
                continue;
            has_failure = true;
            if (attr(child, "message").empty())
                return std::string("a failure of '") + c.test + "' without message";
            // The texts of all failure elements are joined, so the expected text may stand in any
            // one of them. The content is an allocated copy and is freed here.
            xmlChar *text = xmlNodeGetContent(child);
            failure_text += text ? reinterpret_cast<char *>(text) : "";
            xmlFree(text);
        }
        // Catches both directions: an expected failure that is absent and a failure nobody
        // expected.
        if (has_failure != (c.failure != nullptr))
            return std::string("testcase '") + c.test + (has_failure ? "' failed" : "' did not fail");
        if (c.failure && failure_text.find(c.failure) == std::string::npos)
            return std::string("the failure of '") + c.test + "' lacks \"" + c.failure + "\": " +
                   failure_text;
        failed += has_failure;
    }
    // Each expected name has been found by now, so with distinct names a difference means extra
    // cases in the report.
    if (found.size() != cases.size())
        return "the report holds " + std::to_string(found.size()) + " test cases, " +
               std::to_string(cases.size()) + " were run";
    // Only zero against non-zero is compared: failures="3" with one failed case is accepted,
    // failures="0" with one is not.
    const long failures = std::strtol(attr(suite, "failures").c_str(), nullptr, 10);
    if ((failures == 0) != (failed == 0))
        return "testsuite failures " + std::to_string(failures) + " for " +
               std::to_string(failed) + " failed test cases";
    return "";
}
