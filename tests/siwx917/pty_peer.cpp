/*
 * Runs a program on a pseudo-terminal and exchanges raw bytes with it, next to helpers for a
 * temporary directory and for reading files back. The constructor opens the master side and forks;
 * the child makes the slave its terminal and executes the program, while the parent reads and
 * writes through the master. Waiting for the exit also drains the terminal and gives up the
 * process id, so that the destructor does not kill or reap it a second time.
 */
#include "pty_peer.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace t36_test {

PtyPeer::PtyPeer(const std::vector<std::string>& argv, const std::string& directory) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    // An early return leaves pid_ at -1, which started() reports as false; the destructor still
    // closes the master.
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
    const std::string slave_name = ptsname(master_);
    termios raw{};
    tcgetattr(master_, &raw);
    // Raw mode is set before the fork, so bytes written before the child is ready are not echoed
    // or translated.
    cfmakeraw(&raw);
    tcsetattr(master_, TCSANOW, &raw);
    pid_ = fork();
    if (pid_ == 0) {
        // A process must lead a session without a terminal before TIOCSCTTY can give it one.
        setsid();
        const int slave = open(slave_name.c_str(), O_RDWR);
        if (slave < 0) _exit(126);
        ioctl(slave, TIOCSCTTY, 0);
        termios t{};
        tcgetattr(slave, &t);
        cfmakeraw(&t);
        tcsetattr(slave, TCSANOW, &t);
        dup2(slave, 0);
        dup2(slave, 1);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        close(master_);
        if (chdir(directory.c_str()) != 0) _exit(126);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        // _exit skips the exit handlers and buffers copied from the parent. A program that cannot
        // be executed therefore shows up as exit status 127 from wait(), while started() is still
        // true.
        _exit(127);
    }
}

PtyPeer::~PtyPeer() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        // Reaping after the kill keeps a zombie from staying behind.
        waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
}

bool PtyPeer::write(const uint8_t* data, size_t size) {
    while (size) {
        const ssize_t n = ::write(master_, data, size);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return false;
        }
        // The terminal may take only part of the data, so the loop goes on with the rest.
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

std::vector<uint8_t> PtyPeer::read(int guard_ms) {
    pollfd p{master_, POLLIN, 0};
    // A timeout, a hang-up without data and a poll error all come back as an empty vector.
    if (poll(&p, 1, guard_ms) <= 0 || !(p.revents & POLLIN)) return {};
    std::vector<uint8_t> buffer(65536);
    const ssize_t n = ::read(master_, buffer.data(), buffer.size());
    if (n <= 0) return {};
    buffer.resize(static_cast<size_t>(n));
    return buffer;
}

int PtyPeer::wait(int guard_ms) {
    if (pid_ <= 0) return -1;
    int status = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(guard_ms);
    for (;;) {
        const pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) break;
        if (std::chrono::steady_clock::now() > until) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            break;
        }
        // Keep the terminal drained so the program is not blocked writing.
        read(10);
    }
    // The id is reaped by now and could be reused, so the destructor must not signal it.
    pid_ = -1;
    // A program ended by a signal, the SIGKILL above included, has no exit status and gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "t36-siwx917-XXXXXX").string();
    // mkdtemp replaces the X's in place. If it fails, path_ stays empty, which callers can test
    // and the destructor respects.
    if (mkdtemp(pattern.data())) path_ = pattern;
}

TempDir::~TempDir() {
    if (!path_.empty()) {
        std::error_code ec;
        // The error_code overload reports failures without throwing, which a destructor must not
        // do.
        std::filesystem::remove_all(path_, ec);
    }
}

std::vector<std::string> TempDir::files() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(path_)) {
        if (e.is_regular_file()) out.push_back(e.path().string());
    }
    return out;
}

std::vector<uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace t36_test
