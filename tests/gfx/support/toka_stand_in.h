// Host stand-ins for the parts of the runtime core and the storage API that
// the graphics adaptation and the view modules call, so that they can be
// tested on the host before the virtual board runs them.
#pragma once

#include <string>
#include <vector>

namespace stand_in {

// Log lines as "<L>[<tag>] <message>", in order.
std::vector<std::string>& log_lines();
bool log_contains(const std::string& needle);
void log_clear();

// Paths given to the storage API are looked up below this host directory.
void storage_set_root(const std::string& root);
const std::string& storage_root();
// Number of files the storage stand-in has open now.
int storage_open_files();

}  // namespace stand_in
