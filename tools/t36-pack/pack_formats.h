// Writers (and a lenient reader) of the package formats for the package
// builder: DfuSe files, ustar archives, compressed archive containers, the
// resource manifest, MD5.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace t36pack {

using Bytes = std::vector<uint8_t>;

// ---- MD5 ----
std::array<uint8_t, 16> md5(const Bytes& data);
std::string hex(const uint8_t* data, size_t size);

// ---- DfuSe ----
struct DfuElement {
    uint32_t address = 0;
    Bytes data;
};
struct DfuTarget {
    uint8_t alternate = 0;
    std::string name;
    std::vector<DfuElement> elements;
};
struct DfuIdentity {
    uint16_t vendor = 0x0483;
    uint16_t product = 0xDF11;
    uint16_t device = 0xFFFF;
    uint16_t bcd_dfu = 0x011A;
};
Bytes dfuse_write(const std::vector<DfuTarget>& targets, const DfuIdentity& id = {});

// What a DfuSe file holds, read without the updater's strictness.
struct DfuParse {
    bool ok = false;    // the layout could be walked
    std::string error;  // why not
    std::vector<DfuTarget> targets;
    DfuIdentity id;
    uint32_t image_size_field = 0;
    uint8_t version = 0;
    uint8_t suffix_length = 0;
    bool crc_ok = false;
    size_t file_size = 0;
    // Differences from what the updater accepts, one text each.
    std::vector<std::string> differences;
    // Problems a rewrite cannot fix (e.g. an element off a page boundary).
    std::vector<std::string> unrepairable;
};
DfuParse dfuse_parse(const Bytes& file);
bool is_dfuse(const Bytes& file);

// ---- ustar ----
struct TarEntry {
    std::string name;  // directories end with "/"
    Bytes data;
    bool directory = false;
};
// Fails (empty result, `error` set) for a name that does not fit ustar.
Bytes tar_write(const std::vector<TarEntry>& entries, std::string* error);

// ---- compressed containers ----
Bytes gzip_compress(const Bytes& data);
Bytes heatshrink_container(const Bytes& data, uint8_t window_sz2, uint8_t lookahead_sz2);

// ---- resource folder ----
// The tar entries of a folder (directories before what they hold, sorted),
// with its resource Manifest as the first entry.
bool resource_entries(const std::string& folder, uint64_t timestamp, std::vector<TarEntry>* entries,
                      std::string* manifest, std::string* error);

}  // namespace t36pack
