// The in-memory card behind the host storage stand-in: populate it, look at
// what the code under test wrote, and inject failures.
#pragma once

#include <storage/storage.h>

#include <cstdint>
#include <string>
#include <vector>

// A card with the mount points "/ext" and "/bkp" and nothing else.
Storage* host_storage_alloc();
void host_storage_free(Storage* storage);

// Writes a whole file, creating missing parent directories.
void host_storage_put(Storage* storage, const std::string& path, const std::vector<uint8_t>& data);
void host_storage_put(Storage* storage, const std::string& path, const std::string& text);
void host_storage_mkdirs(Storage* storage, const std::string& path);
// False when the path is not a file.
bool host_storage_get(Storage* storage, const std::string& path, std::vector<uint8_t>* data);
bool host_storage_is_dir(Storage* storage, const std::string& path);
// Every file and directory below `path` (excluding it), sorted; directories
// end with "/".
std::vector<std::string> host_storage_list(Storage* storage, const std::string& path);

// Copies a host directory tree (or a single file) to `path` on the card.
bool host_storage_import(Storage* storage, const std::string& host_path, const std::string& path);
// Copies everything below `path` on the card into a host directory.
bool host_storage_export(Storage* storage, const std::string& path, const std::string& host_dir);

// Number of requests the storage has served (every API call that would
// reach the storage service).
uint64_t host_storage_request_count(Storage* storage);
// The next `count` directory creations of exactly `path` fail with FSE_DENIED.
void host_storage_fail_mkdir(Storage* storage, const std::string& path, uint32_t count);
// The next `count` opens of exactly `path` fail with FSE_DENIED.
void host_storage_fail_open(Storage* storage, const std::string& path, uint32_t count);
// Writes to `path` fail (0 bytes) once the file holds `limit` bytes.
void host_storage_limit_file(Storage* storage, const std::string& path, uint64_t limit);
