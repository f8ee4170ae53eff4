// The client API's own work, against a stand-in service that records every
// request: chunking of reads and writes, and the walk of storage_simply_mkpath.
#include <storage/storage_i.h>
#include <toka/core/api_lock.h>
#include <toka/core/message_queue.h>
#include <toka/core/record.h>

#include <set>

#include "storage_board.h"

using namespace storage_test;

namespace {

// One request as seen by the service. Path requests leave bytes at 0 and transfers leave the path
// empty; run() uses the empty path to decide which of the two to print.
struct Request {
    uint8_t command;
    uint32_t bytes;    // reads and writes
    std::string path;  // path requests
};

// What the stand-in does: reads and writes move up to `remaining` bytes in
// all; the request numbered `fail_at` (from 0) fails.
struct Script {
    // The default is practically no limit. A smaller value plays the end of a file for reads or a
    // full card for writes.
    uint64_t remaining = UINT64_MAX;
    // Compared with the number of requests recorded so far, which is never negative, so -1 means
    // that no request fails.
    int fail_at = -1;
};

// These three are shared by serve(), which fills and reads them, and the hooks in run(), which
// reset them before each boot and turn the requests into text afterwards.
std::vector<Request> requests;
Script script;
std::set<std::string> folders;

// Answers one message in place of the real service: fills in the reply, records the request, then
// releases the client's lock. The lock must come last, because the client goes on from there and
// reads the reply; the message's pointers are not used after it.
void serve(StorageMessage* message) {
    SAData* data = message->data;
    SAReturn* ret = message->return_data;
    Request request{message->command, 0, {}};
    // The request is added to the list only at the end, so the current size is its own number,
    // counted from 0.
    const bool fail = static_cast<int>(requests.size()) == script.fail_at;
    switch (message->command) {
        case StorageCommandFileRead:
        case StorageCommandFileWrite: {
            const uint32_t asked = message->command == StorageCommandFileRead
                                       ? data->fread.bytes_to_read
                                       : data->fwrite.bytes_to_write;
            request.bytes = asked;
            // With 100000 bytes remaining, a first request for 65535 is met in full and leaves
            // 34465, which is all the second one gets. A request chosen to fail moves nothing and
            // leaves the remainder as it was.
            uint32_t moved = static_cast<uint32_t>(std::min<uint64_t>(asked, script.remaining));
            if (fail) moved = 0;
            script.remaining -= moved;
            // The reply has 16 bits for the count, which is why one request can move no more than
            // 65535 bytes.
            ret->uint16_value = static_cast<uint16_t>(moved);
            // Used for writes as well, so it relies on the read and write requests keeping their
            // file pointer in the same place.
            data->fread.file->error_id = fail ? FSE_INTERNAL : FSE_OK;
            break;
        }
        case StorageCommandCommonMkDir: {
            request.path = data->path.path;
            // Everything before the last slash: "/ext/a/b" gives "/ext/a". Only "/ext" and folders
            // made earlier count as existing parents.
            const std::string parent = request.path.substr(0, request.path.rfind('/'));
            // Checked before the scripted failure, so a folder that is already there answers
            // FSE_EXIST even when its request is the one meant to fail.
            if (request.path == "/ext" || folders.count(request.path)) {
                ret->error_value = FSE_EXIST;
            } else if (fail) {
                ret->error_value = FSE_DENIED;
            } else if (parent == "/ext" || folders.count(parent)) {
                folders.insert(request.path);
                ret->error_value = FSE_OK;
            } else {
                ret->error_value = FSE_NOT_EXIST;
            }
            break;
        }
        default:
            // Marks the test failed but still falls through to the unlock, so the client is not
            // left waiting.
            ADD_FAILURE() << "unexpected command " << int(message->command);
            break;
    }
    requests.push_back(request);
    toka_api_lock_unlock(message->lock);
}

// Takes the place of the storage service on the board. The record is created last, once the queue
// and the other members are there, because clients can find and use the storage from that moment.
// The loop has no exit and runs until the board stops.
int32_t recording_storage_srv(void*) {
    Storage* storage = new Storage{};
    storage->message_queue = toka_message_queue_alloc(8, sizeof(StorageMessage));
    storage->pubsub = toka_pubsub_alloc();
    storage->shutdown_gate = toka_event_flag_alloc();
    toka_record_create(RECORD_STORAGE, storage);
    for (;;) {
        StorageMessage message;
        toka_message_queue_get(storage->message_queue, &message, TokaWaitForever);
        serve(&message);
    }
}

// The requests the body made, as text for the parent.
std::string run(const Script& s, std::function<void(Storage*)> body) {
    BoardSpec spec;
    spec.storage_entry = recording_storage_srv;
    // Clears what an earlier boot left, so request numbers start from 0 and no folder exists yet.
    // The script is captured by value.
    spec.before = [s](sim::sdcard::Card*) {
        script = s;
        requests.clear();
        folders.clear();
    };
    spec.body = std::move(body);
    // Gives each request as "command:bytes " or "command:path ", with a space after the last one
    // too; the expected strings in the tables are built the same way.
    spec.after = [](sim::sdcard::Card*) {
        std::string out;
        for (const Request& r : requests) {
            out += std::to_string(r.command) + ":" +
                   (r.path.empty() ? std::to_string(r.bytes) : r.path) + " ";
        }
        return out;
    };
    BoardResult r = boot(spec);
    EXPECT_EQ(r.outcome, SimOutcome::Stopped) << r.end_reason;
    return r.after;
}

// Makes a handle look open without sending an open request, so only the transfers under test are
// recorded.
File* handle(Storage* storage) {
    File* file = storage_file_alloc(storage);
    file->type = FileTypeOpenFile;  // as if opened; the stand-in keeps no records
    return file;
}

}  // namespace

TEST(StorageClient, ReadsAndWritesGoInChunksOfAtMost65535Bytes) {
    struct Case {
        const char* name;
        bool write;
        size_t total;
        Script script;
        size_t moved;
        std::string requests;
    };
    const std::string R = std::to_string(StorageCommandFileRead) + ":";
    const std::string W = std::to_string(StorageCommandFileWrite) + ":";
    // 200000 is 3 * 65535 + 3395. A short chunk ends the transfer: with 70000 bytes of room the
    // second write moves 4465 and the last byte is not asked for. When the data ends exactly on a
    // chunk edge the first reply is full, so one more request is needed to find the end.
    const Case cases[] = {
        {"nothing to read", false, 0, {}, 0, ""},
        {"one chunk", false, 65535, {}, 65535, R + "65535 "},
        {"200000 bytes",
         false,
         200000,
         {},
         200000,
         R + "65535 " + R + "65535 " + R + "65535 " + R + "3395 "},
        {"the file ends", false, 200000, {100000, -1}, 100000, R + "65535 " + R + "65535 "},
        {"the end on a chunk edge", false, 200000, {65535, -1}, 65535, R + "65535 " + R + "65535 "},
        {"an error stops", false, 200000, {UINT64_MAX, 1}, 65535, R + "65535 " + R + "65535 "},
        {"nothing to write", true, 0, {}, 0, ""},
        {"131071 bytes", true, 131071, {}, 131071, W + "65535 " + W + "65535 " + W + "1 "},
        {"the card is full", true, 131071, {70000, -1}, 70000, W + "65535 " + W + "65535 "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        size_t moved = 0;
        const std::string seen = run(c.script, [&](Storage* storage) {
            File* file = handle(storage);
            // One byte more than needed, so data() points at real memory even when the total is 0.
            std::vector<uint8_t> buffer(c.total + 1);
            moved = c.write ? storage_file_write(file, buffer.data(), c.total)
                            : storage_file_read(file, buffer.data(), c.total);
            EXPECT_EQ(moved, c.moved);
            // Marked closed again before the free, since a close request would reach serve()'s
            // default branch and fail the test.
            file->type = FileTypeClosed;
            storage_file_free(file);
        });
        EXPECT_EQ(seen, c.requests);
    }
}

TEST(StorageClient, MkpathCreatesEachMissingLevelInOrder) {
    const std::string M = std::to_string(StorageCommandCommonMkDir) + ":";
    struct Case {
        const char* path;
        Script script;
        bool result;
        std::string requests;
    };
    // The full path is tried first, which is enough when only the last level is missing. Otherwise
    // the walk starts at "/ext", where FSE_EXIST counts as success, and goes down. In the last
    // case request 3, "/ext/a/b", is denied, so the full path is not asked for a second time.
    const Case cases[] = {
        {"/ext/a", {}, true, M + "/ext/a "},
        {"/ext/a/b/c",
         {},
         true,
         M + "/ext/a/b/c " + M + "/ext " + M + "/ext/a " + M + "/ext/a/b " + M + "/ext/a/b/c "},
        // The second level fails: the walk stops there.
        {"/ext/a/b/c",
         {UINT64_MAX, 3},
         false,
         M + "/ext/a/b/c " + M + "/ext " + M + "/ext/a " + M + "/ext/a/b "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const std::string seen = run(c.script, [&](Storage* storage) {
            EXPECT_EQ(storage_simply_mkpath(storage, c.path), c.result);
        });
        EXPECT_EQ(seen, c.requests);
    }
}
