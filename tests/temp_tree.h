// Temporary directory trees for the file-search, walk and file-information
// tests: build files, directories and links below a fresh directory, read a
// directory's own listing order, and run a body as an unprivileged user.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

struct TempTree {
    std::string root; // absolute, no trailing "/"

    TempTree() {
        const char* base = getenv("TMPDIR");
        std::string templ = std::string(base && base[0] ? base : "/tmp") + "/tarvex-files-XXXXXX";
        std::vector<char> buf(templ.begin(), templ.end());
        buf.push_back(0);
        if (!mkdtemp(buf.data())) abort();
        root = buf.data();
        chmod(root.c_str(), 0755); // unprivileged children must reach into it
    }
    ~TempTree() {
        // Tests close directories to their owner; opened again, they can be listed.
        OpenUp(root);
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
    // Gives the owner every right on each directory below path (not through links).
    static void OpenUp(const std::filesystem::path& path) {
        namespace fs = std::filesystem;
        std::error_code ec;
        if (fs::symlink_status(path, ec).type() != fs::file_type::directory) return;
        fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
        for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec))
            OpenUp(it->path());
    }
    std::string Path(const std::string& rel) const { return rel.empty() ? root : root + "/" + rel; }
    void File(const std::string& rel, const std::string& content = "") const {
        int fd = open(Path(rel).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0) << rel;
        ASSERT_EQ(write(fd, content.data(), content.size()), (ssize_t)content.size());
        close(fd);
    }
    void Dir(const std::string& rel) const { ASSERT_EQ(mkdir(Path(rel).c_str(), 0755), 0) << rel; }
    void Link(const std::string& target, const std::string& rel) const {
        ASSERT_EQ(symlink(target.c_str(), Path(rel).c_str()), 0) << rel;
    }
};

// Every name of a directory in the host's listing order, "." and ".." included.
inline std::vector<std::string> Listing(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = opendir(dir.empty() ? "." : dir.c_str());
    if (!d) return names;
    while (struct dirent* e = readdir(d)) names.push_back(e->d_name);
    closedir(d);
    return names;
}

// Runs body in a child process as user and group 65534; the test fails if the
// body returns false. False when the drop is impossible (the caller skips).
template <typename Body> bool AsUnprivileged(Body body) {
    if (geteuid() != 0) {
        return body() ? true : (ADD_FAILURE() << "check failed without privileges", true);
    }
    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(77);
        _exit(body() ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77) return false;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    return true;
}

// name -> bytes, in the order they are made
typedef std::vector<std::pair<std::string, std::string>> Files;

// Creates the files (and the directories that their names hold).
inline void MakeFiles(const TempTree& t, const Files& files) {
    for (auto& [name, bytes] : files) {
        for (size_t slash = name.find('/'); slash != std::string::npos;
             slash = name.find('/', slash + 1))
            mkdir(t.Path(name.substr(0, slash)).c_str(), 0755);
        t.File(name, bytes);
    }
}
