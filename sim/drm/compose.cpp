#include "compose.h"

#include "resample.h"
#include "wide.h"

#include <drm_fourcc.h>
#include <simafbc/afbc.h>

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>

namespace simdrm
{

namespace
{

// One row in planar floating point: the compositor's working form.
struct RowF {
    std::vector<float> r, g, b, a;
    explicit RowF(size_t n) : r(n), g(n), b(n), a(n) {}
};

// The DRM blend equations with plane alpha `pa` (0 to 1) over the row segment at `d`.
template <uint32_t Mode>
SIMDRM_WIDE void blend_row(const RowF &s, float *__restrict dr, float *__restrict dg,
                           float *__restrict db, size_t n, float pa)
{
    const float *__restrict sr = s.r.data(), *__restrict sg = s.g.data(),
                            *__restrict sb = s.b.data(), *__restrict sa = s.a.data();
    for (size_t i = 0; i < n; ++i) {
        if constexpr (Mode == kBlendNone) {
            dr[i] = sr[i] * pa + dr[i] * (1.f - pa);
            dg[i] = sg[i] * pa + dg[i] * (1.f - pa);
            db[i] = sb[i] * pa + db[i] * (1.f - pa);
        } else if constexpr (Mode == kBlendCoverage) {
            const float a = pa * sa[i];
            dr[i] = sr[i] * a + dr[i] * (1.f - a);
            dg[i] = sg[i] * a + dg[i] * (1.f - a);
            db[i] = sb[i] * a + db[i] * (1.f - a);
        } else { // pre-multiplied: fg * pa + bg * (1 - pa * fg.alpha)
            const float k = 1.f - pa * sa[i];
            // Out-of-range sums are clamped when the row is stored.
            dr[i] = sr[i] * pa + dr[i] * k;
            dg[i] = sg[i] * pa + dg[i] * k;
            db[i] = sb[i] * pa + db[i] * k;
        }
    }
}

// Worker threads kept for the life of the process, so their scratch memory is reused from
// one frame to the next. One job runs at a time; a job started from inside one runs inline.
class Pool
{
  public:
    // Never destroyed: a frame may still be composed while the process exits.
    static Pool &get()
    {
        static Pool *pool = new Pool;
        return *pool;
    }
    uint32_t size() const { return static_cast<uint32_t>(threads_.size()) + 1; }

    // Runs fn(b) for b in [0, bands), on the workers and the calling thread.
    void run(uint32_t bands, const std::function<void(uint32_t)> &fn)
    {
        if (bands <= 1 || t_inside) {
            for (uint32_t b = 0; b < bands; ++b)
                fn(b);
            return;
        }
        std::lock_guard job(job_mu_);
        {
            std::lock_guard lk(mu_);
            fn_ = &fn;
            bands_ = bands;
            next_ = 0;
            finished_ = 0;
            ++generation_;
        }
        cv_.notify_all();
        work();
        std::unique_lock lk(mu_);
        done_.wait(lk, [&] { return finished_ == bands_; });
        fn_ = nullptr;
    }

  private:
    // One thread for each CPU the process may run on (its affinity mask, which taskset and
    // cgroups narrow), the caller being one of them.
    Pool()
    {
        cpu_set_t set;
        CPU_ZERO(&set);
        const int n = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
        const uint32_t cpus =
            n > 0 ? static_cast<uint32_t>(n) : std::max(1u, std::thread::hardware_concurrency());
        for (uint32_t i = 1; i < std::min(cpus, 16u); ++i)
            threads_.emplace_back([this] { loop(); });
    }
    // Takes bands of the current job until none is left.
    void work()
    {
        t_inside = true;
        for (;;) {
            uint32_t b;
            const std::function<void(uint32_t)> *fn;
            {
                std::lock_guard lk(mu_);
                if (!fn_ || next_ >= bands_)
                    break;
                b = next_++;
                fn = fn_;
            }
            (*fn)(b);
            std::lock_guard lk(mu_);
            if (++finished_ == bands_)
                done_.notify_all();
        }
        t_inside = false;
    }
    void loop()
    {
        uint64_t seen = 0;
        for (;;) {
            {
                std::unique_lock lk(mu_);
                cv_.wait(lk, [&] { return generation_ != seen; });
                seen = generation_;
            }
            work();
        }
    }

    static thread_local bool t_inside;
    std::mutex job_mu_, mu_;
    std::condition_variable cv_, done_;
    std::vector<std::thread> threads_;
    const std::function<void(uint32_t)> *fn_ = nullptr;
    uint32_t bands_ = 0, next_ = 0, finished_ = 0;
    uint64_t generation_ = 0;
};
thread_local bool Pool::t_inside = false;

// Runs fn(begin, end) over bands of [0, n) of at least `grain` each, in parallel.
template <typename F> void parallel_for(uint32_t n, uint32_t grain, F &&fn)
{
    Pool &pool = Pool::get();
    const uint32_t bands = std::max(1u, n / std::max(1u, grain));
    pool.run(bands, [&](uint32_t b) { fn(n * b / bands, n * (b + 1) / bands); });
}

constexpr uint32_t kRotations =
    DRM_MODE_ROTATE_0 | DRM_MODE_ROTATE_90 | DRM_MODE_ROTATE_180 | DRM_MODE_ROTATE_270;

// Reflection, then counter-clockwise rotation, of a crop of w x h pixels.
struct Orientation {
    bool rx = false, ry = false; // mirrored columns, mirrored rows
    uint32_t rot = DRM_MODE_ROTATE_0;

    bool identity() const { return !rx && !ry && rot == DRM_MODE_ROTATE_0; }
    bool quarter() const { return rot & (DRM_MODE_ROTATE_90 | DRM_MODE_ROTATE_270); }
    // Where pixel (i, j) of the crop lands in the transformed picture.
    void place(uint32_t w, uint32_t h, uint32_t i, uint32_t j, uint32_t &u, uint32_t &v) const
    {
        if (rx)
            i = w - 1 - i;
        if (ry)
            j = h - 1 - j;
        switch (rot) {
        case DRM_MODE_ROTATE_90: // the right column becomes the top row
            u = j;
            v = w - 1 - i;
            break;
        case DRM_MODE_ROTATE_180:
            u = w - 1 - i;
            v = h - 1 - j;
            break;
        case DRM_MODE_ROTATE_270: // the left column becomes the top row, read upwards
            u = h - 1 - j;
            v = i;
            break;
        default:
            u = i;
            v = j;
            break;
        }
    }
    // The same for the continuous window [x0, x1) x [y0, y1): into [u0, u1) x [v0, v1).
    void window(double w, double h, double x0, double x1, double y0, double y1, double &u0,
                double &u1, double &v0, double &v1) const
    {
        if (rx)
            std::tie(x0, x1) = std::pair(w - x1, w - x0);
        if (ry)
            std::tie(y0, y1) = std::pair(h - y1, h - y0);
        switch (rot) {
        case DRM_MODE_ROTATE_90:
            u0 = y0, u1 = y1, v0 = w - x1, v1 = w - x0;
            break;
        case DRM_MODE_ROTATE_180:
            u0 = w - x1, u1 = w - x0, v0 = h - y1, v1 = h - y0;
            break;
        case DRM_MODE_ROTATE_270:
            u0 = h - y1, u1 = h - y0, v0 = x0, v1 = x1;
            break;
        default:
            u0 = x0, u1 = x1, v0 = y0, v1 = y1;
            break;
        }
    }
};

Orientation orientation_of(uint32_t rotation, bool clockwise)
{
    Orientation o;
    o.rx = rotation & DRM_MODE_REFLECT_X;
    o.ry = rotation & DRM_MODE_REFLECT_Y;
    o.rot = rotation & kRotations;
    if (clockwise && o.quarter())
        o.rot ^= DRM_MODE_ROTATE_90 | DRM_MODE_ROTATE_270;
    return o;
}

// A layer ready to be drawn: where its pixels come from, how they are transformed and the
// scaler's taps. The pixels themselves are read band by band as the frame is composed.
struct Prepared {
    Layer l;
    Source src; // linear layers: the framebuffer; AFBC layers: their decoded area
    uint32_t fourcc = 0;
    bool afbc = false;
    LayerColour colour;
    uint32_t cx0 = 0, cy0 = 0, cw = 0, ch = 0; // the whole pixels of the crop
    Orientation o;
    bool direct = true;
    uint32_t sx0 = 0, sy0 = 0;             // direct: the source pixel shown at (x0, y0)
    uint32_t ow = 0, oh = 0, channels = 4; // the transformed crop the scaler reads
    std::shared_ptr<const Taps> ht, vt;
    bool opaque = false; // full plane alpha over an opaque picture, or blend mode None
    int64_t x0 = 0, x1 = 0, y0 = 0, y1 = 0; // destination span after clipping
};

// A layer's part of a band: the rows it covers, how they are made, and the memory it works in.
struct LayerScratch {
    int64_t ya = 0, yb = 0;
    int32_t r0 = 0;       // the first row of the transformed crop read
    bool h_first = false; // scaled horizontally first, into the ring
    bool by_row = false;  // crop rows read one at a time, not into `slice`
    std::optional<RowReader> reader;
    Planes slice;              // rows of its transformed crop
    Planes scaled;             // some of the same rows scaled horizontally, in a ring
    std::vector<int32_t> held; // the slice row in each row of the ring
};

// Memory a band works in, kept by each thread from frame to frame.
struct BandScratch {
    std::vector<LayerScratch> parts; // per layer
    Planes line;                     // one row of a transformed crop
    std::vector<float> tmp, r, g, b; // rows read from a source
    std::vector<float> frame;        // the row's R, G and B planes
    RowF fetched{0};                 // a layer's row before it is blended
};

// The row of a ring of `depth` rows that holds row `row`.
inline size_t held_slot(int32_t row, uint32_t depth)
{
    return static_cast<size_t>(row) % depth;
}
thread_local BandScratch t_band;

// Bytes per row and rows of each plane of a linear image, as the codec lays one out.
struct LinearPlanes {
    uint32_t planes = 0;
    std::array<size_t, 2> pitch{}, rows{};
};
LinearPlanes linear_planes(uint32_t fourcc, uint32_t w, uint32_t h)
{
    LinearPlanes p;
    if (auto l = rgb_layout(fourcc))
        return {1, {size_t{w} * l->bytes, 0}, {h, 0}};
    const auto y = yuv_layout(fourcc);
    if (!y)
        return p;
    switch (y->kind) {
    case YuvKind::Packed422:
        return {1, {size_t{w} * 2, 0}, {h, 0}};
    case YuvKind::Packed444:
        return {1, {size_t{w} * y->bytes, 0}, {h, 0}};
    case YuvKind::SemiPlanar:
        return {2, {w, w}, {h, h / y->vsub}};
    case YuvKind::P010:
        return {2, {size_t{w} * 2, size_t{w} * 2}, {h, h / 2}};
    default:
        return p;
    }
}

enum class Prep { Invalid, Hidden, Ready };

Prep prepare_layer(Layer l, uint32_t width, uint32_t height, const Faults &faults, Prepared &p)
{
    const ImageView &v = l.src;
    p.afbc = v.modifier != DRM_FORMAT_MOD_LINEAR;
    p.fourcc = p.afbc ? afbc_linear_twin(v.fourcc) : v.fourcc;
    const auto yuv = yuv_layout(p.fourcc);
    const auto rgb = rgb_layout(p.fourcc);
    if (!p.fourcc || (!rgb && !yuv))
        return Prep::Invalid;
    if (faults.ignore_src_x)
        l.src_x = l.src_x_frac = 0;
    const uint64_t sx = (uint64_t{l.src_x} << 16) + l.src_x_frac,
                   sy = (uint64_t{l.src_y} << 16) + l.src_y_frac,
                   sw = (uint64_t{l.src_w} << 16) + l.src_w_frac,
                   sh = (uint64_t{l.src_h} << 16) + l.src_h_frac;
    if (sx + sw > uint64_t{v.width} << 16 || sy + sh > uint64_t{v.height} << 16)
        return Prep::Invalid;
    const Subsampling sub = subsampling(p.fourcc);
    if ((sub.h > 1 || sub.v > 1) && (((sx | sy | sw | sh) & 0xffff) || l.src_x % sub.h ||
                                     l.src_w % sub.h || l.src_y % sub.v || l.src_h % sub.v))
        return Prep::Invalid;
    if (!sw || !sh || !l.crtc_w || !l.crtc_h)
        return Prep::Hidden;
    if (p.afbc) {
        if (!v.base || !linear_planes(p.fourcc, 2, 2).planes)
            return Prep::Invalid;
    } else {
        p.src.fourcc = p.fourcc;
        p.src.plane = {v.base, v.chroma[0], v.chroma[1]};
        p.src.pitch = {v.pitch, v.chroma_pitch[0], v.chroma_pitch[1]};
        p.src.columns = v.width;
        const bool two = yuv && (yuv->kind == YuvKind::SemiPlanar || yuv->kind == YuvKind::P010);
        const bool three = yuv && yuv->kind == YuvKind::Planar;
        if (!v.base || ((two || three) && !v.chroma[0]) || (three && !v.chroma[1]))
            return Prep::Invalid;
    }

    // The whole pixels the crop touches.
    p.cx0 = static_cast<uint32_t>(sx >> 16);
    p.cy0 = static_cast<uint32_t>(sy >> 16);
    p.cw = static_cast<uint32_t>((sx + sw + 0xffff) >> 16) - p.cx0;
    p.ch = static_cast<uint32_t>((sy + sh + 0xffff) >> 16) - p.cy0;
    p.colour = l.colour;
    if (faults.skip_degamma)
        p.colour.stages.degamma.reset();
    p.o = orientation_of(l.rotation, faults.rotate_clockwise);
    p.direct = p.o.identity() && !((sx | sy | sw | sh) & 0xffff) && l.src_w == l.crtc_w &&
               l.src_h == l.crtc_h;
    p.opaque = l.alpha == 0xffff && (l.blend == kBlendNone || !(rgb && rgb->a_bits));

    // The destination, clipped to the frame; the scaler's fault reaches one pixel beyond.
    int64_t x0 = l.crtc_x, y0 = l.crtc_y;
    int64_t x1 = x0 + l.crtc_w, y1 = y0 + l.crtc_h;
    if (!p.direct && faults.bleed) {
        --x0;
        --y0;
        ++x1;
        ++y1;
    }
    p.x0 = std::max<int64_t>(x0, 0);
    p.y0 = std::max<int64_t>(y0, 0);
    p.x1 = std::min<int64_t>(x1, width);
    p.y1 = std::min<int64_t>(y1, height);
    if (p.x0 >= p.x1 || p.y0 >= p.y1)
        return Prep::Hidden;
    p.l = l;
    if (p.direct) {
        p.sx0 = l.src_x + static_cast<uint32_t>(p.x0 - l.crtc_x);
        p.sy0 = l.src_y + static_cast<uint32_t>(p.y0 - l.crtc_y);
        return Prep::Ready;
    }
    // The scaler reads the crop reflected and rotated; alpha only where the format has it.
    p.ow = p.o.quarter() ? p.ch : p.cw;
    p.oh = p.o.quarter() ? p.cw : p.ch;
    p.channels = rgb && rgb->a_bits ? 4 : 3;
    double u0, u1, w0, w1;
    p.o.window(p.cw, p.ch, static_cast<double>(sx) / 65536 - p.cx0,
               static_cast<double>(sx + sw) / 65536 - p.cx0,
               static_cast<double>(sy) / 65536 - p.cy0,
               static_cast<double>(sy + sh) / 65536 - p.cy0, u0, u1, w0, w1);
    p.ht = shared_taps(u0, u1 - u0, l.crtc_w, p.x0 - l.crtc_x, static_cast<uint32_t>(p.x1 - p.x0),
                       static_cast<int32_t>(p.ow));
    p.vt = shared_taps(w0, w1 - w0, l.crtc_h, p.y0 - l.crtc_y, static_cast<uint32_t>(p.y1 - p.y0),
                       static_cast<int32_t>(p.oh));
    return Prep::Ready;
}

bool prepare(uint32_t width, uint32_t height, std::vector<Layer> &layers, const Faults &faults,
             std::vector<Prepared> &out)
{
    std::stable_sort(layers.begin(), layers.end(), [](const Layer &a, const Layer &b) {
        return a.zpos != b.zpos ? a.zpos < b.zpos : a.plane_id < b.plane_id;
    });
    out.clear();
    out.reserve(layers.size());
    for (const Layer &l : layers) {
        out.emplace_back();
        switch (prepare_layer(l, width, height, faults, out.back())) {
        case Prep::Invalid:
            return false;
        case Prep::Hidden:
            out.pop_back();
            break;
        case Prep::Ready:
            break;
        }
    }
    return true;
}

// The part of an AFBC layer the frame reads: its visible rectangle when shown unscaled,
// otherwise the whole crop; widened to the chroma grid (the codec takes subsampled pictures
// so) and, for 4:2:2, by the next chroma sample, which interpolation reaches.
struct Area {
    uint32_t x0, y0, x1, y1;
};
Area afbc_area(const Prepared &p)
{
    const ImageView &v = p.l.src;
    Area a{p.cx0, p.cy0, p.cx0 + p.cw, p.cy0 + p.ch};
    if (p.direct)
        a = {p.sx0, p.sy0, p.sx0 + static_cast<uint32_t>(p.x1 - p.x0),
             p.sy0 + static_cast<uint32_t>(p.y1 - p.y0)};
    const Subsampling sub = subsampling(p.fourcc);
    a.x0 -= a.x0 % sub.h;
    a.y0 -= a.y0 % sub.v;
    if (sub.h > 1 && sub.v == 1)
        a.x1 += sub.h;
    a.x1 = std::min(a.x1 + (sub.h - a.x1 % sub.h) % sub.h, v.width);
    a.y1 = std::min(a.y1 + (sub.v - a.y1 % sub.v) % sub.v, v.height);
    return a;
}

// AFBC layers in their linear form, kept by the composing thread from frame to frame.
thread_local std::vector<std::array<std::vector<uint8_t>, 2>> t_decoded;

// One superblock row of an AFBC layer's area, decoded by itself.
struct Strip {
    const Prepared *p;
    Area a;
    uint32_t y0, y1;
    std::array<uint8_t *, 2> mem;
};

// Lays out the area of every AFBC layer in memory, to be decoded once per frame strip by
// strip (decode_strip); the layer's `src` then reads the decoded picture as a linear one.
void plan_afbc(std::vector<Prepared> &ps, std::vector<Strip> &strips)
{
    strips.clear();
    size_t n = 0;
    for (Prepared &p : ps)
        n += p.afbc;
    if (t_decoded.size() < n)
        t_decoded.resize(n);
    size_t k = 0;
    for (Prepared &p : ps) {
        if (!p.afbc)
            continue;
        const ImageView &v = p.l.src;
        const Area a = afbc_area(p);
        const LinearPlanes lp = linear_planes(p.fourcc, a.x1 - a.x0, a.y1 - a.y0);
        std::array<uint8_t *, 2> mem{};
        p.src = Source{};
        p.src.fourcc = p.fourcc;
        p.src.x0 = a.x0;
        p.src.y0 = a.y0;
        p.src.columns = a.x1 - a.x0;
        for (uint32_t i = 0; i < lp.planes; ++i) {
            std::vector<uint8_t> &buf = t_decoded[k][i];
            if (buf.size() < lp.pitch[i] * lp.rows[i])
                buf.resize(lp.pitch[i] * lp.rows[i]);
            mem[i] = buf.data();
            p.src.plane[i] = buf.data();
            p.src.pitch[i] = static_cast<uint32_t>(lp.pitch[i]);
        }
        ++k;
        simafbc::Layout layout;
        const uint32_t sb =
            simafbc::compute_layout(v.fourcc, v.modifier, {v.width, v.height, {}}, layout) ||
                    !layout.sb_height
                ? a.y1 - a.y0
                : layout.sb_height;
        for (uint32_t y = a.y0; y < a.y1; y = (y / sb + 1) * sb)
            strips.push_back({&p, a, y, std::min(a.y1, (y / sb + 1) * sb), mem});
    }
}

// A superblock row that does not decode reads as zero.
void decode_strip(const Strip &t)
{
    const ImageView &v = t.p->l.src;
    const uint32_t w = t.a.x1 - t.a.x0, h = t.y1 - t.y0;
    const LinearPlanes whole = linear_planes(t.p->fourcc, w, t.a.y1 - t.a.y0);
    const LinearPlanes lp = linear_planes(t.p->fourcc, w, h);
    const uint32_t vsub = subsampling(t.p->fourcc).v;
    simafbc::MutableImageView dst{t.p->fourcc, w, h, {}};
    for (uint32_t c = 0; c < lp.planes; ++c) {
        const size_t row = c ? (t.y0 - t.a.y0) / vsub : t.y0 - t.a.y0;
        dst.planes[c] = {t.mem[c] + row * whole.pitch[c], lp.pitch[c], lp.pitch[c] * lp.rows[c]};
    }
    const simafbc::Geometry g{w, h, simafbc::Crop{t.a.x0, t.y0, v.width - t.a.x1, v.height - t.y1}};
    if (simafbc::decode(std::span<const uint8_t>(v.base, v.size), v.fourcc, v.modifier, g, dst))
        for (uint32_t c = 0; c < lp.planes; ++c)
            std::fill_n(dst.planes[c].data, dst.planes[c].size, uint8_t{0});
}

// Whether the transformed crop's rows are the crop's rows, in order or upside down.
bool row_order(const Prepared &p)
{
    const Orientation &o = p.o;
    return !o.quarter() && o.rx == (o.rot == DRM_MODE_ROTATE_180);
}
// Whether they come upside down: row v of the transformed crop is row ch - 1 - v of the crop.
bool flipped(const Prepared &p)
{
    return p.o.ry != (p.o.rot == DRM_MODE_ROTATE_180);
}

// Reads rows [r0, r1) of a layer's transformed crop into `slice` (through the rows of `s`).
void build_slice(const Prepared &p, int32_t r0, int32_t r1, Planes &slice, BandScratch &s)
{
    const Orientation &o = p.o;
    const auto rows = static_cast<uint32_t>(r1 - r0);
    // The crop's pixels those rows hold: a run of rows, or after a quarter turn a run of
    // columns of every row.
    uint32_t i0 = 0, i1 = p.cw, j0 = 0, j1 = p.ch;
    const uint32_t a = static_cast<uint32_t>(r0), b = static_cast<uint32_t>(r1);
    if (!o.quarter()) {
        const bool flip = flipped(p);
        j0 = flip ? p.ch - b : a;
        j1 = flip ? p.ch - a : b;
    } else {
        const bool flip = o.rx != (o.rot == DRM_MODE_ROTATE_90);
        i0 = flip ? p.cw - b : a;
        i1 = flip ? p.cw - a : b;
    }
    const RowReader reader(p.src, p.colour, p.cx0 + p.cw);
    slice.fit(p.ow, rows, p.channels);
    const uint32_t n = i1 - i0;
    s.r.resize(std::max<size_t>(s.r.size(), n));
    s.g.resize(std::max<size_t>(s.g.size(), n));
    s.b.resize(std::max<size_t>(s.b.size(), n));
    s.tmp.resize(std::max<size_t>(s.tmp.size(), n));
    float *const from[4] = {s.r.data(), s.g.data(), s.b.data(), s.tmp.data()};
    // Where pixel i0 of a row lands, and the step to the next one.
    uint32_t ua, va, ub, vb;
    o.place(p.cw, p.ch, i0, j0, ua, va);
    o.place(p.cw, p.ch, n > 1 ? i0 + 1 : i0, j0, ub, vb);
    const ptrdiff_t step =
        (ptrdiff_t{vb} - ptrdiff_t{va}) * ptrdiff_t{p.ow} + (ptrdiff_t{ub} - ptrdiff_t{ua});
    const size_t plane = size_t{slice.width} * slice.height;
    for (uint32_t j = j0; j < j1; ++j) {
        uint32_t u, v;
        o.place(p.cw, p.ch, i0, j, u, v);
        const ptrdiff_t at = (ptrdiff_t{v} - r0) * ptrdiff_t{p.ow} + ptrdiff_t{u};
        float *const d = slice.data.get() + at;
        if (step == 1) { // a row in order: straight into the slice
            reader.read(p.cy0 + j, p.cx0 + i0, n, d, d + plane, d + 2 * plane,
                        p.channels == 4 ? d + 3 * plane : from[3]);
            continue;
        }
        reader.read(p.cy0 + j, p.cx0 + i0, n, from[0], from[1], from[2], from[3]);
        for (uint32_t c = 0; c < p.channels; ++c) {
            float *dc = d + c * plane;
            const float *f = from[c];
            for (uint32_t i = 0; i < n; ++i)
                dc[ptrdiff_t{i} * step] = f[i];
        }
    }
}

// Composes rows [y0, y1) and hands each to `sink`: row by row, every layer over it, then the
// CRTC's colour stages. The rows are worked on in `target` (a whole frame) when there is one,
// else in the thread's scratch memory.
template <typename Sink>
void compose_band(uint32_t width, const std::vector<Prepared> &ps, const FrameSettings &settings,
                  uint32_t y0, uint32_t y1, Planes *target, Sink &&sink)
{
    BandScratch &s = t_band;
    // Without a target, one row's R, G and B planes, used for every row in turn.
    if (!target && s.frame.size() < size_t{3} * width)
        s.frame.resize(size_t{3} * width);
    // The background (black, or grey under the fault), but for the rows an opaque bottom layer
    // covers from edge to edge.
    const float background = settings.faults.grey_background ? 0.5f : 0.f;
    uint32_t c0 = y0, c1 = y0;
    if (!ps.empty() && ps[0].opaque && ps[0].x0 == 0 && ps[0].x1 == width) {
        c0 = static_cast<uint32_t>(std::clamp<int64_t>(ps[0].y0, y0, y1));
        c1 = static_cast<uint32_t>(std::clamp<int64_t>(ps[0].y1, c0, y1));
    }
    RowF &fetched = s.fetched;
    if (fetched.r.size() < width)
        fetched = RowF(width);
    float *const into[4] = {fetched.r.data(), fetched.g.data(), fetched.b.data(), fetched.a.data()};
    if (s.parts.size() < ps.size())
        s.parts.resize(ps.size());
    for (size_t k = 0; k < ps.size(); ++k) {
        const Prepared &p = ps[k];
        LayerScratch &t = s.parts[k];
        t.reader.reset();
        t.h_first = t.by_row = false;
        t.ya = std::max<int64_t>(p.y0, y0);
        t.yb = std::min<int64_t>(p.y1, y1);
        if (t.ya >= t.yb)
            continue;
        if (p.direct) {
            t.reader.emplace(p.src, p.colour, p.cx0 + p.cw);
            continue;
        }
        // The transformed crop's rows the band's taps reach.
        const auto first = static_cast<size_t>(t.ya - p.y0),
                   last = static_cast<size_t>(t.yb - p.y0);
        int32_t r0 = p.vt->first[first], r1 = r0;
        for (size_t i = first; i < last; ++i) {
            r0 = std::min(r0, p.vt->first[i]);
            r1 = std::max(r1, p.vt->first[i] + static_cast<int32_t>(p.vt->max));
        }
        t.r0 = r0;
        // Upscaled vertically: each row through the horizontal taps once, not once for
        // every output row it reaches. The scaled rows are kept in a ring as deep as the
        // vertical taps, made as the output rows come to them.
        t.h_first = r1 - r0 < t.yb - t.ya;
        if (t.h_first) {
            t.scaled.fit(static_cast<uint32_t>(p.x1 - p.x0), p.vt->max, p.channels);
            t.held.assign(p.vt->max, -1);
        }
        // Rows of the crop read in order are read one by one as the ring takes them;
        // otherwise (a turn, or columns mirrored) the band's part of the crop at once.
        t.by_row = t.h_first && row_order(p);
        if (t.by_row) {
            t.reader.emplace(p.src, p.colour, p.cx0 + p.cw);
            s.tmp.resize(std::max<size_t>(s.tmp.size(), p.ow));
        } else {
            build_slice(p, r0, r1, t.slice, s);
        }
    }
    // The row is still at hand when it is handed on.
    for (uint32_t y = y0; y < y1; ++y) {
        float *const r = target ? target->plane(0) + size_t{y} * width : s.frame.data();
        const size_t stride = target ? size_t{target->width} * target->height : width;
        float *const g = r + stride, *const b = g + stride;
        if (y < c0 || y >= c1)
            for (float *c : {r, g, b})
                std::fill(c, c + width, background);
        for (size_t k = 0; k < ps.size(); ++k) {
            const Prepared &p = ps[k];
            LayerScratch &t = s.parts[k];
            if (y < t.ya || y >= t.yb)
                continue;
            const size_t n = static_cast<size_t>(p.x1 - p.x0);
            const size_t x = static_cast<size_t>(p.x0);
            float *dr = r + x, *dg = g + x, *db = b + x;
            // An opaque layer's blend gives its own colour: it is written into the frame.
            float *const to[4] = {p.opaque ? dr : into[0], p.opaque ? dg : into[1],
                                  p.opaque ? db : into[2], into[3]};
            const auto at = static_cast<size_t>(y - p.y0);
            if (p.direct) {
                t.reader->read(p.sy0 + static_cast<uint32_t>(at), p.sx0, n, to[0], to[1], to[2],
                               to[3]);
            } else if (t.h_first) {
                const size_t plane = n * t.scaled.height;
                for (uint32_t i = 0; i < p.vt->max; ++i) {
                    const int32_t row = p.vt->first[at] - t.r0 + static_cast<int32_t>(i);
                    int32_t &held = t.held[held_slot(row, p.vt->max)];
                    if (held == row)
                        continue;
                    float *const first = t.scaled.data.get() + held_slot(row, p.vt->max) * n;
                    float *const rows[4] = {first, first + plane, first + 2 * plane,
                                            p.channels == 4 ? first + 3 * plane : nullptr};
                    if (t.by_row) {
                        const uint32_t v = static_cast<uint32_t>(t.r0 + row);
                        s.line.fit(p.ow, 1, p.channels);
                        float *const d = s.line.data.get();
                        t.reader->read(p.cy0 + (flipped(p) ? p.ch - 1 - v : v), p.cx0, p.cw, d,
                                       d + p.ow, d + 2 * p.ow,
                                       p.channels == 4 ? d + 3 * p.ow : s.tmp.data());
                        resample_horizontal(s.line, p.channels, *p.ht, 0, rows);
                    } else {
                        resample_horizontal(t.slice, p.channels, *p.ht, static_cast<size_t>(row),
                                            rows);
                    }
                    held = row;
                }
                combine_vertical(t.scaled, p.channels, *p.vt, at, t.r0, to);
            } else {
                resample_row(t.slice, p.channels, *p.ht, *p.vt, at, t.r0, s.tmp, to);
            }
            if (!p.direct && p.channels < 4 && !p.opaque)
                std::fill(into[3], into[3] + n, 1.f);
            if (p.opaque)
                continue;
            const float pa = static_cast<float>(p.l.alpha) / 65535.f;
            switch (p.l.blend) {
            case kBlendNone:
                blend_row<kBlendNone>(fetched, dr, dg, db, n, pa);
                break;
            case kBlendCoverage:
                blend_row<kBlendCoverage>(fetched, dr, dg, db, n, pa);
                break;
            default:
                blend_row<kBlendPremulti>(fetched, dr, dg, db, n, pa);
                break;
            }
        }
        if (!settings.crtc.empty())
            settings.crtc.apply(r, g, b, width);
        sink(y, r, g, b);
    }
}

// Decodes the AFBC layers and composes the rows in bands of 16, all in one job over the
// workers (composed in `target`, a frame of width x height, when there is one): the strips
// of the AFBC layers are handed out first, then the bands that show none of those layers,
// then those that do, which wait until every strip is decoded.
template <typename Sink>
void compose_parallel(uint32_t width, uint32_t height, std::vector<Prepared> &ps,
                      const FrameSettings &s, Planes *target, Sink &&sink)
{
    // Kept by the composing thread; the workers see them through these references.
    thread_local std::vector<Strip> kept_strips;
    thread_local std::vector<uint32_t> kept_order;
    std::vector<Strip> &strips = kept_strips;
    std::vector<uint32_t> &order = kept_order;
    plan_afbc(ps, strips);
    const uint32_t bands = std::max(1u, height / 16);
    const auto shows_afbc = [&](uint32_t b) {
        const int64_t y0 = height * b / bands, y1 = height * (b + 1) / bands;
        return std::any_of(ps.begin(), ps.end(), [&](const Prepared &p) {
            return p.afbc && std::max(p.y0, y0) < std::min(p.y1, y1);
        });
    };
    order.clear();
    for (uint32_t pass = 0; pass < 2; ++pass)
        for (uint32_t b = 0; b < bands; ++b)
            if (shows_afbc(b) == (pass == 1))
                order.push_back(b);
    const auto decoded_strips = static_cast<uint32_t>(strips.size());
    std::atomic<uint32_t> decoded{0};
    Pool::get().run(decoded_strips + bands, [&](uint32_t i) {
        if (i < decoded_strips) {
            decode_strip(strips[i]);
            if (decoded.fetch_add(1) + 1 == decoded_strips)
                decoded.notify_all();
            return;
        }
        const uint32_t b = order[i - decoded_strips];
        if (shows_afbc(b))
            for (uint32_t d = decoded.load(); d != decoded_strips; d = decoded.load())
                decoded.wait(d);
        compose_band(width, ps, s, height * b / bands, height * (b + 1) / bands, target, sink);
    });
}

} // namespace

uint32_t afbc_linear_twin(uint32_t fourcc)
{
    switch (fourcc) {
    case DRM_FORMAT_YUV420_8BIT:
        return DRM_FORMAT_NV12;
    case DRM_FORMAT_YUV420_10BIT:
        return DRM_FORMAT_P010;
    case DRM_FORMAT_VUY101010: // no linear layout of its own: decoded as XV30's word
        return DRM_FORMAT_XVYU2101010;
    default:
        if (!simafbc::is_afbc_format(fourcc) || (!rgb_layout(fourcc) && !yuv_layout(fourcc)))
            return 0;
        return fourcc;
    }
}

bool compose(uint32_t width, uint32_t height, std::vector<Layer> layers, Frame &out,
             const FrameSettings &settings)
{
    std::vector<Prepared> ps;
    if (!prepare(width, height, layers, settings.faults, ps))
        return false;
    out.width = width;
    out.height = height;
    out.pixels.resize(size_t{width} * height);
    compose_parallel(width, height, ps, settings, nullptr,
                     [&](uint32_t y, const float *r, const float *g, const float *b) {
                         Rgba16 *o = &out.pixels[size_t{y} * width];
                         const auto q = [](float v) {
                             return static_cast<uint16_t>(std::clamp(v, 0.f, 1.f) * 65535.f + 0.5f);
                         };
                         for (uint32_t x = 0; x < width; ++x)
                             o[x] = {q(r[x]), q(g[x]), q(b[x]), 65535};
                     });
    return true;
}

bool compose_into(std::vector<Layer> layers, const ImageView &dst, const FrameSettings &settings)
{
    const auto layout = rgb_layout(dst.fourcc);
    std::vector<Prepared> ps;
    if (!layout || !prepare(dst.width, dst.height, layers, settings.faults, ps))
        return false;
    const RowCodec codec(*layout);
    compose_parallel(dst.width, dst.height, ps, settings, nullptr,
                     [&](uint32_t y, const float *r, const float *g, const float *b) {
                         codec.store(r, g, b, dst.base + size_t{y} * dst.pitch, dst.width);
                     });
    return true;
}

bool compose_scaled(uint32_t width, uint32_t height, std::vector<Layer> layers,
                    const ImageView &dst, const FrameSettings &settings)
{
    if (dst.width == width && dst.height == height)
        return compose_into(std::move(layers), dst, settings);
    const auto layout = rgb_layout(dst.fourcc);
    std::vector<Prepared> ps;
    if (!layout || !dst.width || !dst.height ||
        !prepare(width, height, layers, settings.faults, ps))
        return false;
    // Kept by the composing thread (the workers write it through this reference): a full
    // frame, whose pages are not faulted in again for every writeback.
    thread_local Planes kept;
    Planes &frame = kept;
    if (frame.width != width || frame.height != height || frame.channels != 3)
        frame.reset(width, height, 3);
    // The bands are composed in the frame itself: nothing is left to copy.
    compose_parallel(width, height, ps, settings, &frame,
                     [](uint32_t, const float *, const float *, const float *) {});
    const auto hp = shared_taps(0, width, dst.width, 0, dst.width, static_cast<int32_t>(width));
    const auto vp = shared_taps(0, height, dst.height, 0, dst.height, static_cast<int32_t>(height));
    const Taps &ht = *hp, &vt = *vp;
    const RowCodec codec(*layout);
    parallel_for(dst.height, 16, [&](uint32_t j0, uint32_t j1) {
        RowF row(dst.width);
        std::vector<float> tmp;
        float *const into[3] = {row.r.data(), row.g.data(), row.b.data()};
        for (uint32_t j = j0; j < j1; ++j) {
            resample_row(frame, 3, ht, vt, j, 0, tmp, into);
            codec.store(row.r.data(), row.g.data(), row.b.data(), dst.base + size_t{j} * dst.pitch,
                        dst.width);
        }
    });
    return true;
}

bool store(const Frame &frame, const ImageView &dst)
{
    const auto layout = rgb_layout(dst.fourcc);
    if (!layout || dst.width != frame.width || dst.height != frame.height)
        return false;
    const RowCodec codec(*layout);
    for (uint32_t y = 0; y < frame.height; ++y)
        codec.store(&frame.pixels[size_t{y} * frame.width], dst.base + size_t{y} * dst.pitch,
                    frame.width);
    return true;
}

} // namespace simdrm
