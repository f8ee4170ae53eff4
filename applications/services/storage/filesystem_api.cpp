// Definitions shared by every implementation of the storage client API.
#include <toka/core/check.h>

#include "filesystem_api_defines.h"

const char* filesystem_api_error_get_desc(FS_Error error_id) {
    // There is no default label, so a compiler with switch warnings enabled can point out a new
    // FS_Error that has no text. A value outside the list, such as 10, reaches the final return.
    switch (error_id) {
        case FSE_OK:
            return "OK";
        case FSE_NOT_READY:
            return "filesystem not ready";
        case FSE_EXIST:
            return "file/dir already exist";
        case FSE_NOT_EXIST:
            return "file/dir not exist";
        case FSE_INVALID_PARAMETER:
            return "invalid parameter";
        case FSE_DENIED:
            return "access denied";
        case FSE_INVALID_NAME:
            return "invalid name/path";
        case FSE_INTERNAL:
            return "internal error";
        case FSE_NOT_IMPLEMENTED:
            return "function not implemented";
        case FSE_ALREADY_OPEN:
            return "file is already open";
    }
    return "unknown error";
}

bool file_info_is_dir(const FileInfo* file_info) {
    toka_check(file_info != NULL);
    // The directory bit is tested alone, so other bits set in `flags` would not change the answer.
    return (file_info->flags & FSF_DIRECTORY) != 0;
}
