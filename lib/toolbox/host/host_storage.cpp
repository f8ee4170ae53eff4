// In-memory card implementing the storage client calls for host builds.
#include <toka/core/check.h>
#include <toolbox_host/host_storage.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>

namespace {

// A file or directory. It does not know its name or its children: both follow from the path keys
// of Storage::nodes. `data` stays empty for a directory.
struct Node {
    bool dir = false;
    std::vector<uint8_t> data;
};

// An open file or directory. It holds the path and not the node, so each call looks the node up
// again: a removed file fails with FSE_NOT_EXIST, and one replaced by host_storage_put shows its
// new bytes.
struct Handle {
    std::string path;
    bool dir = false;
    bool readable = false;
    bool writable = false;
    uint64_t position = 0;
    // Names of the direct children, taken when the directory is opened; entries created later do
    // not show up.
    std::vector<std::string> listing;
    size_t listing_pos = 0;
};

}  // namespace

// The whole card: a flat map from normalized full path to node, plus the open handles. The mutex
// is recursive because locked functions call each other, as host_storage_put does with
// host_storage_mkdirs.
struct Storage {
    std::recursive_mutex mutex;
    std::map<std::string, std::shared_ptr<Node>> nodes;
    std::map<uint32_t, Handle> handles;
    // Ids start at 1, so the file_id 0 of a new or closed File matches no handle.
    uint32_t next_id = 1;
    // Counts client calls, with long reads and writes counted once per piece; the host_storage_
    // helpers do not add to it.
    uint64_t requests = 0;
    // Failures still to be injected, by normalized path. Each matching attempt takes one off, and
    // at 0 the path works normally again.
    std::map<std::string, uint32_t> mkdir_failures;
    std::map<std::string, uint32_t> open_failures;
    std::map<std::string, uint64_t> size_limits;
};

namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

// Accepts a root itself or a path below it: "/ext" and "/ext/a" pass, while "/extra" fails because
// a slash must follow the root.
bool valid_path(const std::string& path) {
    auto under = [&](const char* root) {
        size_t n = strlen(root);
        return path.compare(0, n, root) == 0 && (path.size() == n || path[n] == '/');
    };
    return under("/ext") || under("/bkp");
}

// Gives the form used as a map key: "/ext/a//" becomes "/ext/a", and a lone "/" stays. Doubled
// slashes inside the path are left as they are.
std::string normalize(const std::string& path) {
    std::string out = path;
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
}

// "/ext/a/b" gives "/ext/a", and "/ext" gives "/", which is not a node. The path should be
// normalized first, or a trailing slash counts as the last separator.
std::string parent_of(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return "/";
    return path.substr(0, slash);
}

// Null when the file was never opened or is already closed. The caller holds the lock; the pointer
// stays valid until the handle is erased, since a map does not move its elements.
Handle* find_handle(File* file) {
    auto it = file->storage->handles.find(file->file_id);
    if (file->file_id == 0 || it == file->storage->handles.end()) return nullptr;
    return &it->second;
}

// Creates one directory level and needs an existing parent directory. Shared by the client mkdir
// and the host helpers, so it leaves the request count and the write protection of /bkp to its
// callers.
FS_Error mkdir_one(Storage* s, const std::string& raw) {
    std::string path = normalize(raw);
    if (!valid_path(path)) return FSE_INVALID_NAME;
    auto fail = s->mkdir_failures.find(path);
    // Comes before the existence check, so an injected failure also hits a directory that is
    // already there.
    if (fail != s->mkdir_failures.end() && fail->second > 0) {
        fail->second--;
        return FSE_DENIED;
    }
    if (s->nodes.count(path)) return FSE_EXIST;
    auto parent = s->nodes.find(parent_of(path));
    if (parent == s->nodes.end() || !parent->second->dir) return FSE_NOT_EXIST;
    auto node = std::make_shared<Node>();
    node->dir = true;
    s->nodes[path] = node;
    return FSE_OK;
}

}  // namespace

Storage* host_storage_alloc() {
    auto* s = new Storage();
    // The roots are put in directly: mkdir_one would refuse them, as their parent "/" has no node.
    for (const char* root : {"/ext", "/bkp"}) {
        auto node = std::make_shared<Node>();
        node->dir = true;
        s->nodes[root] = node;
    }
    return s;
}

void host_storage_free(Storage* storage) { delete storage; }

void host_storage_mkdirs(Storage* s, const std::string& path) {
    Lock lock(s->mutex);
    std::string p = normalize(path);
    for (size_t i = 1; i <= p.size(); i++) {
        // Makes each level from the top: "/ext/a/b" calls mkdir_one with "/ext", "/ext/a" and
        // "/ext/a/b". Results are ignored, as FSE_EXIST is normal here. These calls also use up
        // injected mkdir failures.
        if (i == p.size() || p[i] == '/') mkdir_one(s, p.substr(0, i));
    }
}

void host_storage_put(Storage* s, const std::string& path, const std::vector<uint8_t>& data) {
    Lock lock(s->mutex);
    host_storage_mkdirs(s, parent_of(path));
    auto node = std::make_shared<Node>();
    node->data = data;
    // Replaces a previous node instead of editing it. The helper goes around size limits and the
    // write protection of /bkp, so tests can fill either root.
    s->nodes[normalize(path)] = node;
}

void host_storage_put(Storage* s, const std::string& path, const std::string& text) {
    host_storage_put(s, path, std::vector<uint8_t>(text.begin(), text.end()));
}

// False for a missing path or a directory, and `data` is then left untouched.
bool host_storage_get(Storage* s, const std::string& path, std::vector<uint8_t>* data) {
    Lock lock(s->mutex);
    auto it = s->nodes.find(normalize(path));
    if (it == s->nodes.end() || it->second->dir) return false;
    *data = it->second->data;
    return true;
}

bool host_storage_is_dir(Storage* s, const std::string& path) {
    Lock lock(s->mutex);
    auto it = s->nodes.find(normalize(path));
    return it != s->nodes.end() && it->second->dir;
}

// Lists everything below the path, at all depths, as relative names with a slash after
// directories: "/ext" may give "a/" and "a/b.txt". Map order puts a directory before its contents,
// which host_storage_export can follow directly.
std::vector<std::string> host_storage_list(Storage* s, const std::string& path) {
    Lock lock(s->mutex);
    // The added slash keeps "/ext/ab" out of the listing of "/ext/a".
    std::string prefix = normalize(path) + "/";
    std::vector<std::string> out;
    for (auto& [name, node] : s->nodes) {
        if (name.compare(0, prefix.size(), prefix) == 0) {
            out.push_back(name.substr(prefix.size()) + (node->dir ? "/" : ""));
        }
    }
    return out;
}

// A host file is stored at `path` itself; for a host directory its contents go below `path`. Files
// stored before a failed read stay on the card.
bool host_storage_import(Storage* s, const std::string& host_path, const std::string& path) {
    namespace fs = std::filesystem;
    std::error_code ec;
    auto read_file = [](const fs::path& p, std::vector<uint8_t>* data) {
        std::ifstream in(p, std::ios::binary);
        if (!in) return false;
        data->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        return true;
    };
    if (fs::is_regular_file(host_path, ec)) {
        std::vector<uint8_t> data;
        if (!read_file(host_path, &data)) return false;
        host_storage_put(s, path, data);
        return true;
    }
    if (!fs::is_directory(host_path, ec)) return false;
    host_storage_mkdirs(s, path);
    for (auto& entry : fs::recursive_directory_iterator(host_path, ec)) {
        // The generic form has forward slashes on every host, as the card's paths need.
        std::string rel = fs::relative(entry.path(), host_path).generic_string();
        std::string target = normalize(path) + "/" + rel;
        if (entry.is_directory()) {
            host_storage_mkdirs(s, target);
        } else if (entry.is_regular_file()) {
            std::vector<uint8_t> data;
            if (!read_file(entry.path(), &data)) return false;
            host_storage_put(s, target, data);
        }
    }
    return !ec;
}

bool host_storage_export(Storage* s, const std::string& path, const std::string& host_dir) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::create_directories(host_dir, ec);
    for (const std::string& rel : host_storage_list(s, path)) {
        fs::path target = fs::path(host_dir) / rel;
        if (rel.back() == '/') {
            fs::create_directories(target, ec);
            continue;
        }
        // The errors of creating directories are not checked here; a directory that is missing
        // makes the write below fail, and that ends the export with false.
        fs::create_directories(target.parent_path(), ec);
        std::vector<uint8_t> data;
        host_storage_get(s, normalize(path) + "/" + rel, &data);
        std::ofstream out(target, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data.data()),
                  static_cast<std::streamsize>(data.size()));
        if (!out) return false;
    }
    return true;
}

uint64_t host_storage_request_count(Storage* s) {
    Lock lock(s->mutex);
    return s->requests;
}

// The next `count` attempts to create this path return FSE_DENIED. A new call replaces the
// remaining count, and 0 cancels it.
void host_storage_fail_mkdir(Storage* s, const std::string& path, uint32_t count) {
    Lock lock(s->mutex);
    s->mkdir_failures[normalize(path)] = count;
}

void host_storage_fail_open(Storage* s, const std::string& path, uint32_t count) {
    Lock lock(s->mutex);
    s->open_failures[normalize(path)] = count;
}

// Caps how far storage_file_write may go in this file, much like a full card. Bytes already stored
// are kept, and growth by seeking is not limited.
void host_storage_limit_file(Storage* s, const std::string& path, uint64_t limit) {
    Lock lock(s->mutex);
    s->size_limits[normalize(path)] = limit;
}

// ---- the storage client calls ----

File* storage_file_alloc(Storage* storage) {
    toka_check(storage != nullptr);
    // Zeroed memory gives file_id 0, so no handle matches until an open succeeds. The File keeps
    // the storage pointer, so the storage must outlive it.
    auto* file = static_cast<File*>(calloc(1, sizeof(File)));
    file->type = FileTypeClosed;
    file->storage = storage;
    return file;
}

void storage_file_free(File* file) {
    toka_check(file != nullptr);
    // Closing first removes the handle from the storage, which would otherwise keep it after the
    // File is gone.
    if (storage_file_is_open(file)) {
        if (storage_file_is_dir(file)) {
            storage_dir_close(file);
        } else {
            storage_file_close(file);
        }
    }
    free(file);
}

bool storage_file_is_open(File* file) {
    toka_check(file != nullptr);
    return file->type != FileTypeClosed;
}

bool storage_file_is_dir(File* file) {
    toka_check(file != nullptr);
    return file->type == FileTypeOpenDir;
}

FS_Error storage_file_get_error(File* file) {
    toka_check(file != nullptr);
    return static_cast<FS_Error>(file->error_id);
}

const char* storage_error_get_desc(FS_Error error) { return filesystem_api_error_get_desc(error); }

bool storage_file_open(File* file, const char* path_c, FS_AccessMode access_mode,
                       FS_OpenMode open_mode) {
    toka_check(file != nullptr && file->storage != nullptr && path_c != nullptr);
    Storage* s = file->storage;
    Lock lock(s->mutex);
    s->requests++;
    // Set before the checks, so storage_file_is_open is true even after a failed open, until
    // storage_file_close is called.
    file->type = FileTypeOpenFile;
    std::string path = normalize(path_c);
    auto fail = [&](FS_Error e) {
        file->error_id = e;
        return false;
    };
    if (!valid_path(path)) return fail(FSE_INVALID_NAME);
    // Checked before the file is looked up, so an injected failure creates and truncates nothing.
    auto injected = s->open_failures.find(path);
    if (injected != s->open_failures.end() && injected->second > 0) {
        injected->second--;
        return fail(FSE_DENIED);
    }
    bool writable = (access_mode & FSAM_WRITE) != 0;
    // Client calls cannot write to /bkp. Four characters are enough to compare, as valid_path has
    // already refused names such as "/bkpx".
    if (writable && path.compare(0, 4, "/bkp") == 0) return fail(FSE_DENIED);
    auto it = s->nodes.find(path);
    if (it != s->nodes.end() && it->second->dir) return fail(FSE_DENIED);
    // The non-blocking bit is removed first, or the equality test for FSOM_OPEN_EXISTING would
    // miss.
    int mode = open_mode & ~FSOM_NONBLOCKING;
    bool exists = it != s->nodes.end();
    if (mode & FSOM_CREATE_NEW) {
        if (exists) return fail(FSE_EXIST);
    } else if (mode == FSOM_OPEN_EXISTING || mode == 0) {
        if (!exists) return fail(FSE_NOT_EXIST);
    }
    // A new file needs an existing parent directory. Without write access, just the open-always
    // and append modes may create one, and it starts empty.
    if (!exists) {
        auto parent = s->nodes.find(parent_of(path));
        if (parent == s->nodes.end() || !parent->second->dir) return fail(FSE_NOT_EXIST);
        if (!writable && !(mode & (FSOM_OPEN_ALWAYS | FSOM_OPEN_APPEND))) {
            return fail(FSE_NOT_EXIST);
        }
        s->nodes[path] = std::make_shared<Node>();
    } else if (mode & FSOM_CREATE_ALWAYS) {
        if (!writable) return fail(FSE_DENIED);
        // Empties the node in place, so other handles on the same path see the file shrink too.
        it->second->data.clear();
    }
    Handle h;
    h.path = path;
    h.readable = (access_mode & FSAM_READ) != 0;
    h.writable = writable;
    // Append sets just the starting position; after a seek, writes go to the new position and not
    // to the end.
    if (mode & FSOM_OPEN_APPEND) h.position = s->nodes[path]->data.size();
    file->file_id = s->next_id++;
    s->handles[file->file_id] = h;
    file->error_id = FSE_OK;
    return true;
}

bool storage_file_close(File* file) {
    toka_check(file != nullptr && file->storage != nullptr);
    Storage* s = file->storage;
    Lock lock(s->mutex);
    s->requests++;
    Handle* h = find_handle(file);
    // Done even without a handle: closing after a failed first open returns false with
    // FSE_INVALID_PARAMETER, but leaves the File closed and ready for another open.
    file->type = FileTypeClosed;
    if (h == nullptr) {
        file->error_id = FSE_INVALID_PARAMETER;
        return false;
    }
    s->handles.erase(file->file_id);
    file->file_id = 0;
    file->error_id = FSE_OK;
    return true;
}

namespace {

// Common entry of the file calls: finds the handle and its node, refuses directory handles, and
// sets error_id either way. Success resets it to FSE_OK, so callers set their own errors
// afterwards. The lock must be held.
std::shared_ptr<Node> file_node(File* file, Handle** handle) {
    *handle = find_handle(file);
    if (*handle == nullptr || (*handle)->dir) {
        file->error_id = FSE_INVALID_PARAMETER;
        return nullptr;
    }
    auto it = file->storage->nodes.find((*handle)->path);
    if (it == file->storage->nodes.end()) {
        file->error_id = FSE_NOT_EXIST;
        return nullptr;
    }
    file->error_id = FSE_OK;
    return it->second;
}

}  // namespace

size_t storage_file_read(File* file, void* buff, size_t to_read) {
    toka_check(file != nullptr && file->storage != nullptr);
    if (to_read == 0) return 0;
    Storage* s = file->storage;
    Lock lock(s->mutex);
    size_t done = 0;
    while (done < to_read) {
        // Splits long transfers so that each piece counts as one request: 100000 bytes take two,
        // of 65535 and 34465.
        size_t chunk = std::min<size_t>(to_read - done, 65535);
        s->requests++;
        Handle* h;
        auto node = file_node(file, &h);
        if (!node) break;
        if (!h->readable) {
            file->error_id = FSE_DENIED;
            break;
        }
        // Another handle may have shortened the file, leaving this position past the end; the
        // comparison keeps the unsigned subtraction from wrapping.
        uint64_t avail = node->data.size() > h->position ? node->data.size() - h->position : 0;
        size_t n = static_cast<size_t>(std::min<uint64_t>(chunk, avail));
        if (n > 0) memcpy(static_cast<uint8_t*>(buff) + done, node->data.data() + h->position, n);
        h->position += n;
        done += n;
        // A short piece means the end of the file. The call returns what it has with FSE_OK, so a
        // short count alone is not an error.
        if (n < chunk) break;
    }
    return done;
}

size_t storage_file_write(File* file, const void* buff, size_t to_write) {
    toka_check(file != nullptr && file->storage != nullptr);
    if (to_write == 0) return 0;
    Storage* s = file->storage;
    Lock lock(s->mutex);
    size_t done = 0;
    while (done < to_write) {
        size_t chunk = std::min<size_t>(to_write - done, 65535);
        s->requests++;
        Handle* h;
        auto node = file_node(file, &h);
        if (!node) break;
        if (!h->writable) {
            file->error_id = FSE_DENIED;
            break;
        }
        size_t n = chunk;
        auto limit = s->size_limits.find(h->path);
        if (limit != s->size_limits.end()) {
            // With a limit of 10 and the position at 8, writing 5 bytes stores 2 and returns 2
            // with FSE_OK. The next write finds no room and returns 0 with FSE_DENIED.
            uint64_t room = limit->second > h->position ? limit->second - h->position : 0;
            n = static_cast<size_t>(std::min<uint64_t>(n, room));
            if (n == 0) {
                file->error_id = FSE_DENIED;
                break;
            }
        }
        // Grows the file when needed and never shrinks it; a gap between the old end and the
        // position is filled with zeros.
        if (node->data.size() < h->position + n) node->data.resize(h->position + n);
        memcpy(node->data.data() + h->position, static_cast<const uint8_t*>(buff) + done, n);
        h->position += n;
        done += n;
        if (n < chunk) break;
    }
    return done;
}

bool storage_file_seek(File* file, uint32_t offset, bool from_start) {
    toka_check(file != nullptr && file->storage != nullptr);
    Storage* s = file->storage;
    Lock lock(s->mutex);
    s->requests++;
    Handle* h;
    auto node = file_node(file, &h);
    if (!node) return false;
    // `offset` is unsigned, so a relative seek moves forward; going back needs `from_start`.
    uint64_t target = from_start ? offset : h->position + offset;
    if (target > node->data.size()) {
        // Like the card's filesystem: a read-only file stops at its end, a
        // writable one grows.
        if (h->writable) {
            node->data.resize(target);
        } else {
            target = node->data.size();
        }
    }
    h->position = target;
    // True even when the position stopped at the end of a read-only file; storage_file_tell shows
    // where it landed.
    return true;
}

uint64_t storage_file_tell(File* file) {
    toka_check(file != nullptr && file->storage != nullptr);
    Lock lock(file->storage->mutex);
    file->storage->requests++;
    Handle* h;
    auto node = file_node(file, &h);
    // 0 can mean the start of the file or a failure; error_id tells them apart.
    return node ? h->position : 0;
}

bool storage_file_truncate(File* file) {
    toka_check(file != nullptr && file->storage != nullptr);
    Lock lock(file->storage->mutex);
    file->storage->requests++;
    Handle* h;
    auto node = file_node(file, &h);
    if (!node) return false;
    if (!h->writable) {
        file->error_id = FSE_DENIED;
        return false;
    }
    // The current position becomes the file's size, so seek first. Other handles may be left past
    // the new end, which reads treat as nothing available.
    node->data.resize(h->position);
    return true;
}

uint64_t storage_file_size(File* file) {
    toka_check(file != nullptr && file->storage != nullptr);
    Lock lock(file->storage->mutex);
    file->storage->requests++;
    Handle* h;
    auto node = file_node(file, &h);
    return node ? node->data.size() : 0;
}

bool storage_file_sync(File* file) {
    toka_check(file != nullptr && file->storage != nullptr);
    Lock lock(file->storage->mutex);
    file->storage->requests++;
    Handle* h;
    // Writes reach the node at once, so there is nothing to flush and just the handle is checked.
    return file_node(file, &h) != nullptr;
}

bool storage_file_eof(File* file) {
    toka_check(file != nullptr && file->storage != nullptr);
    Lock lock(file->storage->mutex);
    file->storage->requests++;
    Handle* h;
    auto node = file_node(file, &h);
    // An unusable handle counts as the end, so a loop that reads until the end of the file stops.
    return node ? h->position >= node->data.size() : true;
}

// A directory at the path gives false, and so does an invalid path.
bool storage_file_exists(Storage* storage, const char* path) {
    FileInfo info{};
    return storage_common_stat(storage, path, &info) == FSE_OK && !file_info_is_dir(&info);
}

bool storage_dir_open(File* file, const char* path_c) {
    toka_check(file != nullptr && file->storage != nullptr && path_c != nullptr);
    Storage* s = file->storage;
    Lock lock(s->mutex);
    s->requests++;
    file->type = FileTypeOpenDir;
    std::string path = normalize(path_c);
    auto it = s->nodes.find(path);
    if (!valid_path(path)) {
        file->error_id = FSE_INVALID_NAME;
        return false;
    }
    if (it == s->nodes.end() || !it->second->dir) {
        file->error_id = FSE_NOT_EXIST;
        return false;
    }
    Handle h;
    h.path = path;
    h.dir = true;
    for (const std::string& rel : host_storage_list(s, path)) {
        // The slash comes off before the search: "a/" becomes "a" and is kept as a direct child,
        // while "a/b.txt" still has a slash and is dropped.
        std::string name = rel.back() == '/' ? rel.substr(0, rel.size() - 1) : rel;
        if (name.find('/') == std::string::npos) h.listing.push_back(name);
    }
    file->file_id = s->next_id++;
    s->handles[file->file_id] = h;
    file->error_id = FSE_OK;
    return true;
}

// Files and directories share one handle table, so the same close serves both.
bool storage_dir_close(File* file) { return storage_file_close(file); }

bool storage_dir_read(File* file, FileInfo* fileinfo, char* name, uint16_t name_length) {
    toka_check(file != nullptr && file->storage != nullptr);
    Storage* s = file->storage;
    Lock lock(s->mutex);
    s->requests++;
    Handle* h = find_handle(file);
    if (h == nullptr || !h->dir) {
        file->error_id = FSE_INVALID_PARAMETER;
        return false;
    }
    // The end of the listing is also reported as false, with FSE_NOT_EXIST; a bad handle gives
    // FSE_INVALID_PARAMETER instead.
    if (h->listing_pos >= h->listing.size()) {
        file->error_id = FSE_NOT_EXIST;
        return false;
    }
    const std::string& entry = h->listing[h->listing_pos++];
    auto node = s->nodes[h->path + "/" + entry];
    if (fileinfo) {
        fileinfo->flags = node->dir ? FSF_DIRECTORY : 0;
        fileinfo->size = node->data.size();
    }
    if (name && name_length > 0) {
        // Leaves room for the terminator: with a name_length of 4, "abcdef" is returned as "abc".
        size_t n = std::min<size_t>(entry.size(), name_length - 1u);
        memcpy(name, entry.data(), n);
        name[n] = '\0';
    }
    file->error_id = FSE_OK;
    return true;
}

// `fileinfo` may be null when just the existence matters, as in storage_get_next_filename. The
// size of a directory is 0.
FS_Error storage_common_stat(Storage* storage, const char* path, FileInfo* fileinfo) {
    toka_check(storage != nullptr && path != nullptr);
    Lock lock(storage->mutex);
    storage->requests++;
    std::string p = normalize(path);
    if (!valid_path(p)) return FSE_INVALID_NAME;
    auto it = storage->nodes.find(p);
    if (it == storage->nodes.end()) return FSE_NOT_EXIST;
    if (fileinfo) {
        fileinfo->flags = it->second->dir ? FSF_DIRECTORY : 0;
        fileinfo->size = it->second->data.size();
    }
    return FSE_OK;
}

FS_Error storage_common_remove(Storage* storage, const char* path) {
    toka_check(storage != nullptr && path != nullptr);
    Lock lock(storage->mutex);
    storage->requests++;
    std::string p = normalize(path);
    if (!valid_path(p)) return FSE_INVALID_NAME;
    // The roots must stay, since mkdir_one could not create them again.
    if (p == "/ext" || p == "/bkp") return FSE_DENIED;
    if (p.compare(0, 4, "/bkp") == 0) return FSE_DENIED;
    auto it = storage->nodes.find(p);
    if (it == storage->nodes.end()) return FSE_NOT_EXIST;
    // A directory with contents is refused; erasing just its node would leave children in the map
    // without a parent.
    if (it->second->dir && !host_storage_list(storage, p).empty()) return FSE_DENIED;
    // Handles open on this path stay in the table, but their next file call fails with
    // FSE_NOT_EXIST.
    storage->nodes.erase(it);
    return FSE_OK;
}

FS_Error storage_common_mkdir(Storage* storage, const char* path) {
    toka_check(storage != nullptr && path != nullptr);
    Lock lock(storage->mutex);
    storage->requests++;
    // The slash matters: "/bkp" itself goes on to mkdir_one and gives FSE_EXIST, which
    // storage_simply_mkdir counts as success.
    if (strncmp(path, "/bkp/", 5) == 0) return FSE_DENIED;
    return mkdir_one(storage, path);
}

bool storage_simply_mkdir(Storage* storage, const char* path) {
    FS_Error e = storage_common_mkdir(storage, path);
    // FSE_EXIST comes back for any node at the path, so an existing file also gives true.
    return e == FSE_OK || e == FSE_EXIST;
}

bool storage_simply_mkpath(Storage* storage, const char* path) {
    toka_check(storage != nullptr && path != nullptr);
    // Tries the full path first, which takes a single request when the parent is already there.
    if (storage_simply_mkdir(storage, path)) return true;
    std::string p = path;
    // Starts at 1 to skip the leading slash. "/ext/a/b" creates "/ext" and "/ext/a" in the loop
    // and the full path after it; the first failure ends the walk.
    for (size_t i = 1; i < p.size(); i++) {
        if (p[i] == '/' && !storage_simply_mkdir(storage, p.substr(0, i).c_str())) return false;
    }
    return storage_simply_mkdir(storage, path);
}

// Finds a free name and returns it without directory or extension: if "log.txt" and "log1.txt"
// exist, the result is "log2". Nothing is created, so the name is free just until someone takes
// it.
void storage_get_next_filename(Storage* storage, const char* dirname, const char* filename,
                               const char* fileextension, TokaString* nextfilename,
                               uint8_t max_len) {
    std::string candidate = std::string(dirname) + "/" + filename + fileextension;
    uint16_t n = 0;
    while (storage_common_stat(storage, candidate.c_str(), nullptr) == FSE_OK) {
        n++;
        candidate = std::string(dirname) + "/" + filename + std::to_string(n) + fileextension;
    }
    // The number is added when `max_len` is greater than the length of `filename`; the digits
    // themselves are not counted. Otherwise the plain name is returned, even if it is taken.
    if (n > 0 && max_len > strlen(filename)) {
        toka_string_printf(nextfilename, "%s%d", filename, n);
    } else {
        toka_string_printf(nextfilename, "%s", filename);
    }
}
