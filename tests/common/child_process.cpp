/*
 * Runs a function in a forked copy of the test process and brings its text back through a pipe.
 * The child sends one letter, P or F, followed by the text; the parent reads to the end, reaps the
 * child and splits the message again. Changes the function makes to memory stay in the child.
 */
#include "child_process.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

namespace t36_test {
namespace {

// Failed checks of the running test so far.
int failed_parts() {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    if (!info) return ::testing::Test::HasFailure() ? 1 : 0;
    const ::testing::TestResult* result = info->result();
    int failed = 0;
    for (int i = 0; i < result->total_part_count(); i++) {
        if (result->GetTestPartResult(i).failed()) failed++;
    }
    return failed;
}

void write_all(int fd, const std::string& message) {
    size_t at = 0;
    while (at < message.size()) {
        const ssize_t n = write(fd, message.data() + at, message.size() - at);
        if (n <= 0) break;
        at += static_cast<size_t>(n);
    }
}

}  // namespace

ChildResult run_in_child(const std::function<std::string()>& fn) {
    ChildResult result;
    int fds[2];
    if (pipe(fds) != 0) {
        ADD_FAILURE() << "pipe failed";
        return result;
    }
    // Text still buffered at the fork would be copied into the child and printed twice.
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork failed";
        return result;
    }
    if (pid == 0) {
        close(fds[0]);
        // Failures the parent had before the fork do not count.
        const int failed_before = failed_parts();
        const std::string text = fn();
        // The leading letter keeps the message non-empty even when fn returns no text, so an empty
        // message means that the child never reported.
        write_all(fds[1], (failed_parts() > failed_before ? "F" : "P") + text);
        close(fds[1]);
        std::fflush(stdout);
        std::fflush(stderr);
        // Leaves without exit handlers or static destructors, hence the flushes just before.
        _exit(0);
    }
    // While the parent held this end open, its read loop would never see the end of the data.
    close(fds[1]);
    std::string message;
    char buffer[65536];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof(buffer))) > 0) {
        message.append(buffer, static_cast<size_t>(n));
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || message.empty()) {
        ADD_FAILURE() << "the test's child process died (status " << status << ")";
        return result;
    }
    result.ran = true;
    result.passed = message[0] == 'P';
    result.text = message.substr(1);
    return result;
}

}  // namespace t36_test
