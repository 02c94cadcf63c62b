// The driver's state and operations, shared by its source files.
#pragma once

#include "impl.h"

namespace simdrm
{

struct File::Impl : FileState {
};

// The driver lock for one entry point: taken here, or already held by the frame.
struct Held {
    explicit Held(Device::Impl &d);
    ~Held();
    Held(const Held &) = delete;
    Held &operator=(const Held &) = delete;
    std::unique_lock<std::mutex> lk;
    bool adopted;
};

struct AtomicScratch;

struct Device::Impl {
    Impl(Board b, Kernel &k, int minor, std::mutex *lock);
    ~Impl();

    Board board;
    Kernel &kernel;
    int minor;

    std::mutex own_mu;
    std::mutex &mu;
    bool external;                 // the frame holds `mu` around every entry point
    std::condition_variable_any cv; // engine wake-ups and blocking waiters
    std::condition_variable wb_cv; // writeback worker
    bool stopping = false;

    // ---- objects
    uint32_t next_id = 1;
    std::vector<std::unique_ptr<PropDef>> props;
    std::unordered_map<uint32_t, const PropDef *> prop_by_id;
    std::vector<Object> objects;                         // CRTCs, then planes, then connectors
    std::vector<uint32_t> crtc_obj, plane_obj, conn_obj; // dense indices by kind index
    std::vector<uint32_t> encoder_ids;                   // one per connector
    std::vector<uint32_t> conn_type_id;                  // per-type numbering
    std::vector<ConnectorDesc> conns;                    // board connectors plus writeback
    std::vector<int> conn_wb_crtc;                       // CRTC of a writeback connector, -1
    std::vector<ConnectorHw> conn_hw;
    std::vector<uint32_t> in_formats_blob; // per plane
    std::vector<uint32_t> wb_formats_blob; // per connector, 0 for others or an empty list
    std::vector<int> primary_plane;        // per CRTC, plane index or -1
    // Every live blob by id: a blob lives while its creator, the driver or a state holds it.
    std::unordered_map<uint32_t, std::weak_ptr<Blob>> blobs;
    std::unordered_map<uint32_t, std::shared_ptr<Blob>> driver_blobs; // IN_FORMATS, EDID ...
    size_t blobs_swept = 0; // registry size after the last sweep of dead entries
    std::unordered_map<uint32_t, std::shared_ptr<Framebuffer>> fbs;
    std::unordered_map<uint32_t, std::weak_ptr<FileState>> blob_owner, fb_owner;
    uint64_t next_mmap_page = 0x10000;
    std::vector<std::weak_ptr<Gem>> gems; // for mmap look-ups

    // ---- DRM master (master.cpp): the first opener's, until it drops it or closes
    std::shared_ptr<Master> master;
    std::weak_ptr<FileState> last_open;       // the file Device::open() made last
    bool is_master(const FileState &f) const; // the caller is the current master (or its lessee)
    void open_master(FileState &f);
    void new_master(FileState &f);
    int master_perm(const FileState &f) const;
    int master_ioctl(FileState &f, const std::shared_ptr<FileState> &fp, unsigned long cmd,
                     void *arg);
    void release_master(FileState &f);

    // ---- leases (lease.cpp)
    bool lease_held(const FileState &f, uint32_t id) const;
    uint32_t filter_crtcs(const FileState &f, uint32_t crtcs) const;
    const Object *find_object(const FileState &f, uint32_t id) const; // as the file may see it
    bool mode_object(uint32_t id) const;                              // any object with this id
    int create_lease(FileState &f, drm_mode_create_lease &r);
    int list_lessees(FileState &f, drm_mode_list_lessees &r);
    int get_lease(FileState &f, drm_mode_get_lease &r);
    int revoke_lease(FileState &f, drm_mode_revoke_lease &r);
    void revoke(Master &m);

    // ---- state
    std::shared_ptr<State> sw; // latest committed software state
    std::vector<CrtcHw> hw;
    uint64_t commit_serial = 0;
    Knobs knobs;
    std::vector<std::string> commit_log;
    std::vector<bool> layer_split, scaling_split;

    // ---- threads
    std::thread engine, wb_worker;
    std::deque<WritebackJob> wb_jobs;
    std::deque<std::shared_ptr<Commit>> loose; // commits that touch no CRTC
    int blocking_waiters = 0;
    // Blocking commits in progress: each holds the modeset locks of the objects in its state
    // until it completes, as the kernel's acquire context keeps them.
    std::vector<std::shared_ptr<Commit>> lock_holders;
    Deferred deferred; // filled under the lock, run after it

    // objects.cpp
    void build();
    PropDef *private_prop(const PropDesc &d);
    PropDef *add_prop(Key key, std::string name, uint32_t flags, std::vector<uint64_t> values = {},
                      std::vector<std::pair<uint64_t, std::string>> enums = {});
    void attach(Object &o, const PropDef *p, uint64_t value);
    std::shared_ptr<Blob> new_blob(std::vector<uint8_t> data);
    std::shared_ptr<Blob> find_blob(uint64_t id) const;
    uint32_t driver_blob(std::vector<uint8_t> data); // a blob the driver holds
    std::vector<uint8_t> in_formats_data(const PlaneDesc &p, bool corrupt) const;
    std::vector<uint8_t> wb_formats_data(uint32_t conn) const;
    const Object *find_object(uint32_t id) const;
    // The DRM_MODE_OBJECT_* type of any object `id` names, properties and blobs included; 0
    // for none.
    uint32_t object_type(uint32_t id) const;
    // An object with properties of `type` (or any): 0, -ENOENT when `id` names no object of
    // that type, -EINVAL when the object it names has no properties.
    int lookup_props_object(const FileState &f, uint32_t id, uint32_t type,
                            const Object **out) const;
    const Object &crtc(uint32_t i) const { return objects[crtc_obj[i]]; }
    const Object &plane(uint32_t i) const { return objects[plane_obj[i]]; }
    const Object &conn(uint32_t i) const { return objects[conn_obj[i]]; }
    int crtc_index_of(uint64_t obj_id) const;
    std::string connector_name(uint32_t i) const;
    uint64_t read_value(const State &s, const Object &o, const PropDef &p) const;
    void refresh_connector(uint32_t i, bool send_uevent);

    // ioctls (objects.cpp)
    int ioctl(FileState &f, unsigned long cmd, void *arg);
    int get_resources(FileState &f, drm_mode_card_res &r);
    int get_plane_resources(FileState &f, drm_mode_get_plane_res &r);
    int get_plane(FileState &f, drm_mode_get_plane &r);
    int get_crtc(FileState &f, drm_mode_crtc &r);
    int get_encoder(FileState &f, drm_mode_get_encoder &r);
    int get_connector(FileState &f, drm_mode_get_connector &r);
    int obj_get_properties(FileState &f, drm_mode_obj_get_properties &r);
    int get_property(FileState &f, drm_mode_get_property &r);
    int get_blob(FileState &f, drm_mode_get_blob &r);
    int create_blob(FileState &f, drm_mode_create_blob &r);
    int destroy_blob(FileState &f, drm_mode_destroy_blob &r);
    int add_fb2(FileState &f, drm_mode_fb_cmd2 &r);
    int rm_fb(FileState &f, uint32_t id, std::unique_lock<std::mutex> &lk);
    int create_dumb(FileState &f, drm_mode_create_dumb &r);
    int map_dumb(FileState &f, drm_mode_map_dumb &r);
    int gem_close(FileState &f, uint32_t handle);
    int prime_handle_to_fd(FileState &f, drm_prime_handle &r);
    int prime_fd_to_handle(FileState &f, drm_prime_handle &r);
    int props_out(FileState &f, const Object &o, uint64_t ids_ptr, uint64_t values_ptr,
                  uint32_t &count);
    bool plane_visible(const FileState &f, uint32_t plane) const;
    void release(const std::shared_ptr<FileState> &f, std::unique_lock<std::mutex> &lk);

    // legacy.cpp: legacy modesetting through the atomic checks and commit
    struct LegacySet {
        const Object *obj;
        Key key;
        uint64_t value;
    };
    bool internal_request = false; // atomic() reads its arrays from the driver, not the caller
    uint32_t prop_id_of(const Object &o, Key k) const;
    const PlaneDesc &planes_desc(uint32_t i) const { return board.planes[i]; }
    int legacy_commit(FileState &f, const std::shared_ptr<FileState> &fp,
                      const std::vector<LegacySet> &sets, uint32_t flags, uint64_t user_data,
                      std::unique_lock<std::mutex> &lk);
    int add_fb(FileState &f, drm_mode_fb_cmd &r);
    int get_fb(FileState &f, drm_mode_fb_cmd &r);
    int get_fb2(FileState &f, drm_mode_fb_cmd2 &r);
    int set_crtc(FileState &f, const std::shared_ptr<FileState> &fp, drm_mode_crtc &r,
                 std::unique_lock<std::mutex> &lk);
    int page_flip(FileState &f, const std::shared_ptr<FileState> &fp, drm_mode_crtc_page_flip &r,
                  std::unique_lock<std::mutex> &lk);
    int set_plane(FileState &f, const std::shared_ptr<FileState> &fp, drm_mode_set_plane &r,
                  std::unique_lock<std::mutex> &lk);
    int cursor(FileState &f, drm_mode_cursor2 &r, std::unique_lock<std::mutex> &lk);
    int dirty_fb(FileState &f, drm_mode_fb_dirty_cmd &r);
    int obj_set_property(FileState &f, const std::shared_ptr<FileState> &fp, uint32_t obj_id,
                         uint32_t obj_type, uint32_t prop_id, uint64_t value,
                         std::unique_lock<std::mutex> &lk);
    int crtc_get_sequence(FileState &f, drm_crtc_get_sequence &r);
    int crtc_queue_sequence(FileState &f, const std::shared_ptr<FileState> &fp,
                            drm_crtc_queue_sequence &r);
    int gamma(FileState &f, const std::shared_ptr<FileState> &fp, drm_mode_crtc_lut &r, bool set,
              std::unique_lock<std::mutex> &lk);
    std::vector<uint8_t> request_event(const VblankRequest &r, int64_t ts, uint64_t seq,
                                       uint32_t crtc_id);

    // atomic.cpp
    int atomic(FileState &f, const std::shared_ptr<FileState> &fp, drm_mode_atomic &a,
               std::unique_lock<std::mutex> &lk);
    std::shared_ptr<State> duplicate(const State &s) const;
    void collect_refs(State &s) const;
    int check(const State &olds, const State &news, uint32_t touched_crtcs,
              const std::vector<bool> &touched_planes, const std::vector<bool> &touched_conns,
              uint32_t event_crtcs, bool allow_modeset, const std::vector<uint64_t> &wb_fence_ptr,
              std::string &why) const;
    int check_pixels(const PlaneDesc &d, const Framebuffer &fb, const State &news, const Object &p,
                     std::string &why) const;
    int remove_fb_users(uint32_t fb_id, std::unique_lock<std::mutex> &lk);
    void enqueue(const std::shared_ptr<Commit> &k);
    uint32_t affected_crtcs(const State &olds, const State &news, uint32_t crtcs,
                            const std::vector<bool> &planes, const std::vector<bool> &conns) const;
    int resolve_sensor(State &news, const Object &o, uint64_t blob_id);
    static bool logs_bytes(Key k); // properties whose blob bytes the commit log shows
    void log_frame_state(const State &news, uint32_t crtcs, const std::vector<bool> &planes,
                         std::ostream &log) const;
    int set_prop(FileState &f, State &news, const Object &o, const PropDef &p, uint64_t v,
                 AtomicScratch &x);
    int mode_valid(const drm_mode_modeinfo &m, std::string &why) const;
    void wait_done(const std::shared_ptr<Commit> &c, std::unique_lock<std::mutex> &lk);
    std::vector<bool> state_locks(uint32_t crtcs, const std::vector<bool> &planes,
                                  const std::vector<bool> &conns) const;
    // Waits until no blocking commit holds a lock of `want`: 0 at once, 1 after waiting,
    // -EINTR when a signal ended the wait.
    int wait_for_locks(const std::vector<bool> &want, std::unique_lock<std::mutex> &lk);

    // engine.cpp
    void engine_loop();
    void wb_loop();
    void on_vblank(uint32_t c);
    void run_idle_commits(int64_t now, bool &waiting_fences);
    void complete_on(uint32_t c, Commit &k, int64_t ts);
    void stop_crtc(uint32_t c);
    void start_crtc(uint32_t c, const State &s, int64_t now);
    void queue_event(const std::weak_ptr<FileState> &f, std::vector<uint8_t> bytes, bool reserved);
    int crc_read(uint32_t c, std::string &out, bool nonblock);
    static std::vector<uint8_t> vblank_event(uint32_t type, uint64_t user_data, int64_t ts,
                                             uint64_t seq, uint32_t crtc_id);
    int wait_vblank(FileState &f, const std::shared_ptr<FileState> &fp, drm_wait_vblank &w,
                    std::unique_lock<std::mutex> &lk);
    long read(FileState &f, void *buf, size_t len, bool nonblock, std::unique_lock<std::mutex> &lk);
    bool mode_of(const State &s, uint32_t c, drm_mode_modeinfo &m) const;
    bool layers_of(const State &s, uint32_t c, std::vector<Layer> &out) const;
    FrameSettings frame_settings(const State &s, uint32_t c) const;
    void run_deferred(std::unique_lock<std::mutex> &lk);

    // files.cpp
    std::vector<FileNode> debugfs_files();
    std::vector<FileNode> knob_files();
    std::vector<FileNode> sysfs_files();
    std::string state_text();
    std::string register_text();
    void log_commit(std::string entry);
};

} // namespace simdrm
