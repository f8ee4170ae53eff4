/*
 * Plans a resource folder and streams it out as a tar archive, optionally compressed.
 * resource_plan walks the folder once, hashing files into the Manifest text and listing the
 * entries; resource_archive_write then reads the files again and feeds headers and data to a
 * TarWriter. TarWriter passes its bytes to a Sink, for which ArchiveStream::write has the right
 * shape, so the two can be chained. The tar must be finished before the container, and the
 * container's own finish is left to the caller.
 */
#include "resource_archive.h"

#include <heatshrink/heatshrink_encoder.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>

#include "pack_formats.h"

namespace fs = std::filesystem;

namespace t36pack {

namespace {

// Files are read 1 MiB at a time, both when hashed and when packed, so a large file never sits in
// memory whole.
constexpr size_t kReadPiece = 1u << 20;

// Compares whole path components, so /a/res2 is not inside /a/res although the text begins alike.
// The root counts as inside itself. Both paths should be canonical, or ".." and links would defeat
// the comparison.
bool inside(const fs::path& root, const fs::path& p) {
    auto r = root.begin(), q = p.begin();
    for (; r != root.end(); ++r, ++q) {
        if (q == p.end() || *r != *q) return false;
    }
    return true;
}

bool hash_file(const fs::path& p, uint64_t* size, std::array<uint8_t, 16>* digest) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return false;
    Md5 md5;
    std::vector<char> buf(kReadPiece);
    *size = 0;
    while (in) {
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        // The last piece is usually short and sets the stream's fail state, yet its bytes still
        // count; gcount tells how many there are.
        const std::streamsize n = in.gcount();
        if (n <= 0) break;
        md5.update(reinterpret_cast<const uint8_t*>(buf.data()), static_cast<size_t>(n));
        *size += static_cast<uint64_t>(n);
    }
    // Reaching the end also stops the loop, so only bad() marks a real read error.
    if (in.bad()) return false;
    *digest = md5.digest();
    return true;
}

// State shared by the recursive walk. The pointers refer to objects owned by the caller of
// resource_plan and must outlive the walk.
struct Walk {
    fs::path root;  // canonical
    std::vector<ResourceItem>* items;
    std::string* manifest;
    std::string* error;

    bool fail(const std::string& text) {
        *error = text;
        return false;
    }

    // `dir` is read through its own path (which may pass links); `rel` is the
    // archive name of the folder; `ancestors` the real folders holding it.
    bool folder(const fs::path& dir, const std::string& rel, std::set<fs::path>& ancestors) {
        // The listing is collected first because directory_iterator promises no order; sorting
        // makes the archive and Manifest order repeatable.
        std::vector<fs::directory_entry> children;
        std::error_code ec;
        for (auto& c : fs::directory_iterator(dir, ec)) children.push_back(c);
        if (ec) return fail("cannot list " + dir.string() + ": " + ec.message());
        std::sort(children.begin(), children.end(),
                  [](auto& a, auto& b) { return a.path().filename() < b.path().filename(); });
        for (auto& c : children) {
            const std::string name = c.path().filename().string();
            const std::string entry = rel.empty() ? name : rel + "/" + name;
            // entry is the full archive name, so only a top-level Manifest is skipped;
            // sub/Manifest is packed like any other file.
            if (entry == "Manifest") continue;  // the archive carries its own
            fs::path real = c.path();
            const bool link = c.is_symlink(ec);
            if (link) {
                real = fs::canonical(c.path(), ec);
                if (ec == std::errc::too_many_symbolic_link_levels) {
                    return fail("link " + c.path().string() + " loops");
                }
                if (ec) return fail("link " + c.path().string() + " points nowhere");
                // canonical has followed the whole chain of links, so this judges the final
                // target. A link to the root itself passes here and is caught by the ancestors
                // test.
                if (!inside(root, real)) {
                    return fail("link " + c.path().string() + " leads out of the folder (to " +
                                real.string() + ")");
                }
            }
            // status follows links, so a link to a file or folder is handled as what it points to.
            const fs::file_status st = fs::status(c.path(), ec);
            if (fs::is_directory(st)) {
                // A plain folder may have been reached through a link higher up, so it is resolved
                // too; ancestors holds only real paths.
                if (!link) real = fs::canonical(c.path(), ec);
                if (ec || ancestors.count(real)) {
                    return fail("link " + c.path().string() +
                                " loops (it leads back to a folder that holds it)");
                }
                items->push_back({entry + "/", {}, true, 0});
                *manifest += "D:" + entry + "\n";
                // Only the chain of open folders is kept. A link in root/a that points to root/a
                // is refused, but two sibling links to one folder are both packed, because the
                // first is erased before the second is tried.
                ancestors.insert(real);
                const bool ok = folder(c.path(), entry, ancestors);
                ancestors.erase(real);
                if (!ok) return false;
            } else if (fs::is_regular_file(st)) {
                // Keeps the path as found; the size is filled in by hash_file from the bytes it
                // read, so size and MD5 describe the same read.
                ResourceItem item{entry, c.path(), false, 0};
                std::array<uint8_t, 16> digest{};
                if (!hash_file(c.path(), &item.size, &digest)) {
                    return fail("cannot read " + c.path().string());
                }
                *manifest += "F:" + hex(digest.data(), digest.size()) + ":" +
                             std::to_string(item.size) + ":" + entry + "\n";
                items->push_back(std::move(item));
            } else {
                return fail("not a file or folder: " + c.path().string());
            }
        }
        return true;
    }
};

bool split_name(const std::string& name, std::string* prefix, std::string* rest) {
    if (name.size() <= 100) {
        *prefix = "";
        *rest = name;
        return true;
    }
    // The prefix ends at a "/" and holds up to 155 bytes; the rest up to 100.
    for (size_t slash = name.find('/'); slash != std::string::npos;
         slash = name.find('/', slash + 1)) {
        // The first fitting slash wins, and is itself not stored. In a 120-byte name a slash at 10
        // leaves 109 bytes, too many; one at 30 leaves 89 and is taken. Requiring a nonempty rest
        // rules out the final slash of a folder name.
        if (slash <= 155 && name.size() - slash - 1 <= 100 && name.size() - slash - 1 > 0) {
            *prefix = name.substr(0, slash);
            *rest = name.substr(slash + 1);
            return true;
        }
    }
    return false;
}

}  // namespace

bool resource_plan(const std::string& folder, uint64_t timestamp, std::vector<ResourceItem>* items,
                   std::string* manifest, std::string* error) {
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) {
        *error = "resources folder not found: " + folder;
        return false;
    }
    // Earlier contents are discarded. After a failure, items and manifest hold whatever was
    // gathered up to that point.
    items->clear();
    *manifest = "V:1\nT:" + std::to_string(timestamp) + "\n";
    Walk walk{fs::canonical(folder, ec), items, manifest, error};
    // Starting with the root means a link back to the top folder is recognised as a loop.
    std::set<fs::path> ancestors = {walk.root};
    return walk.folder(folder, "", ancestors);
}

// ---- ustar ----

bool TarWriter::emit(const uint8_t* data, size_t size) {
    // All padding is worked out from this count, so every byte of the archive has to go through
    // emit.
    written_ += size;
    return sink_(data, size);
}

bool TarWriter::add_header(const std::string& name, uint64_t size, bool directory,
                           std::string* error) {
    std::string prefix, rest;
    if (!split_name(name, &prefix, &rest)) {
        if (error) *error = "name does not fit a ustar header: " + name;
        return false;
    }
    uint8_t h[512] = {};
    // A rest of exactly 100 bytes fills its field with no terminating zero, which ustar allows.
    memcpy(h, rest.data(), rest.size());
    snprintf(reinterpret_cast<char*>(&h[100]), 8, "%07o", directory ? 0755 : 0644);
    snprintf(reinterpret_cast<char*>(&h[108]), 8, "%07o", 0);
    snprintf(reinterpret_cast<char*>(&h[116]), 8, "%07o", 0);
    // Eleven octal digits and a zero byte: a size of 1000 is written as 00000001750.
    snprintf(reinterpret_cast<char*>(&h[124]), 12, "%011llo",
             static_cast<unsigned long long>(directory ? 0 : size));
    snprintf(reinterpret_cast<char*>(&h[136]), 12, "%011o", 0);
    h[156] = directory ? '5' : '0';
    memcpy(&h[257], "ustar", 6);
    memcpy(&h[263], "00", 2);
    memcpy(&h[345], prefix.data(), prefix.size());
    // The checksum is defined with its own field read as spaces, so this must come before the sum
    // and after all other fields are set.
    memset(&h[148], ' ', 8);
    unsigned sum = 0;
    for (uint8_t b : h) sum += b;
    // The largest possible sum, 512 * 255 = 130560, is 377000 in octal, so six digits always
    // suffice.
    snprintf(reinterpret_cast<char*>(&h[148]), 8, "%06o", sum);
    h[155] = ' ';
    if (!emit(h, sizeof(h))) {
        if (error) *error = "cannot write the archive";
        return false;
    }
    return true;
}

// Nothing compares the bytes with the size in the header; the caller must supply exactly that many
// before end_file.
bool TarWriter::add_data(const uint8_t* data, size_t size) { return emit(data, size); }

bool TarWriter::end_file() {
    static const uint8_t zeros[512] = {};
    // Headers are whole blocks, so the total count serves for the file's own padding. A 1000-byte
    // file after one header makes 1512, and 24 zeros bring it to 1536. The outer modulo turns a
    // full 512 into 0.
    const size_t pad = (512 - written_ % 512) % 512;
    return pad == 0 || emit(zeros, pad);
}

bool TarWriter::finish() {
    static const uint8_t zeros[10240] = {};
    if (!end_file() || !emit(zeros, 1024)) return false;
    // From 1536 bytes, the two end blocks give 2560 and 7680 more zeros complete the 10240-byte
    // record.
    const size_t pad = (10240 - written_ % 10240) % 10240;
    return pad == 0 || emit(zeros, pad);
}

// ---- containers ----

struct ArchiveStream::State {
    Kind kind;
    Sink out;
    // Once false it stays false: write and finish then return at once without touching the encoder
    // or sink.
    bool ok = true;
    z_stream zs{};
    std::vector<uint8_t> zbuf;
    std::unique_ptr<HeatshrinkStreamEncoder> hs;

    bool deflate_some(const uint8_t* data, size_t size, int flush) {
        zs.next_in = const_cast<uint8_t*>(data);
        zs.avail_in = static_cast<uInt>(size);
        int r = Z_OK;
        do {
            zs.next_out = zbuf.data();
            zs.avail_out = static_cast<uInt>(zbuf.size());
            r = deflate(&zs, flush);
            // Z_BUF_ERROR is deliberately not a failure: if the output filled exactly, the next
            // call may have nothing to add and reports that.
            if (r == Z_STREAM_ERROR) return false;
            const size_t have = zbuf.size() - zs.avail_out;
            if (have > 0 && !out(zbuf.data(), have)) return false;
        } while (zs.avail_out == 0 || (flush == Z_FINISH && r != Z_STREAM_END));
        return true;
    }
};

ArchiveStream::ArchiveStream(Kind kind, uint8_t window, uint8_t lookahead, Sink out)
    : state_(std::make_unique<State>()) {
    state_->kind = kind;
    state_->out = std::move(out);
    if (kind == Kind::Gzip) {
        state_->zbuf.resize(1u << 16);
        // Window bits of 31 are 15 for the largest window plus 16 to ask zlib for a gzip wrapper.
        state_->ok = deflateInit2(&state_->zs, 9, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY) == Z_OK;
    } else if (kind == Kind::Heatshrink) {
        // The header goes to the sink uncompressed, ahead of any encoder output, and carries both
        // parameters. A constructor cannot return failure, so it is kept in ok for the first write
        // or finish to report.
        const uint8_t header[7] = {'H', 'S', 'D', 'S', 1, window, lookahead};
        state_->ok = state_->out(header, sizeof(header));
        state_->hs = std::make_unique<HeatshrinkStreamEncoder>(window, lookahead, state_->out);
        state_->ok = state_->ok && state_->hs->ok();
    }
}

ArchiveStream::~ArchiveStream() {
    // Only frees zlib's memory. Output still buffered is not written, so finish must have been
    // called before.
    if (state_->kind == Kind::Gzip) deflateEnd(&state_->zs);
}

bool ArchiveStream::write(const uint8_t* data, size_t size) {
    State& s = *state_;
    if (!s.ok) return false;
    switch (s.kind) {
        case Kind::Plain:
            s.ok = s.out(data, size);
            break;
        case Kind::Gzip:
            // deflate takes at most 4 GiB per call; pieces here are far smaller.
            s.ok = s.deflate_some(data, size, Z_NO_FLUSH);
            break;
        case Kind::Heatshrink:
            s.ok = s.hs->write(data, size);
            break;
    }
    return s.ok;
}

bool ArchiveStream::finish() {
    State& s = *state_;
    if (!s.ok) return false;
    // Flushes what the encoder still holds. Plain holds nothing back, so it just returns ok.
    if (s.kind == Kind::Gzip) s.ok = s.deflate_some(nullptr, 0, Z_FINISH);
    if (s.kind == Kind::Heatshrink) s.ok = s.hs->finish();
    return s.ok;
}

bool resource_archive_write(const std::vector<ResourceItem>& items, const std::string& manifest,
                            TarWriter* tar, const std::function<void(uint64_t)>& progress,
                            std::string* error) {
    auto fail = [&](const std::string& text) {
        *error = text;
        return false;
    };
    if (!tar->add_header("Manifest", manifest.size(), false, error) ||
        !tar->add_data(reinterpret_cast<const uint8_t*>(manifest.data()), manifest.size()) ||
        !tar->end_file()) {
        // add_header sets its own message but add_data and end_file do not, so the general text is
        // used if error is still empty.
        return fail(error->empty() ? "cannot write the archive" : *error);
    }
    uint64_t done = 0;
    std::vector<char> buf(kReadPiece);
    for (const ResourceItem& item : items) {
        if (!tar->add_header(item.name, item.size, item.directory, error)) return false;
        if (item.directory) continue;
        std::ifstream in(item.local, std::ios::binary);
        if (!in) return fail("cannot read " + item.local.string());
        // The header already states item.size, so exactly that many bytes must follow or every
        // later header would be misplaced.
        uint64_t left = item.size;
        while (left > 0) {
            const size_t want = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
            in.read(buf.data(), static_cast<std::streamsize>(want));
            if (static_cast<size_t>(in.gcount()) != want) {
                return fail(item.local.string() + " changed while it was packed");
            }
            if (!tar->add_data(reinterpret_cast<const uint8_t*>(buf.data()), want)) {
                return fail("cannot write the archive");
            }
            left -= want;
            // Counts file contents only, not the Manifest, headers or padding, so it ends at the
            // sum of the item sizes.
            done += want;
            if (progress) progress(done);
        }
        // Catches a file that has grown since planning. A planned size of 0 skips the loop but is
        // still checked here.
        if (in.peek() != EOF) return fail(item.local.string() + " changed while it was packed");
        if (!tar->end_file()) return fail("cannot write the archive");
    }
    if (!tar->finish()) return fail("cannot write the archive");
    return true;
}

}  // namespace t36pack
