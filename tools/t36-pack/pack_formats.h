// Writers (and a lenient reader) of the package formats for the package
// builder: DfuSe files and MD5 (the resource archive is resource_archive.h).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace t36pack {

using Bytes = std::vector<uint8_t>;

// ---- MD5 ----
class Md5 {
  public:
    void update(const uint8_t* data, size_t size);
    std::array<uint8_t, 16> digest();  // ends the hash

  private:
    void block(const uint8_t* p);
    uint32_t h_[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
    uint8_t pending_[64] = {};
    size_t used_ = 0;
    uint64_t bytes_ = 0;
};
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

}  // namespace t36pack
