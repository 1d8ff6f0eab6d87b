#include "host/HostKey.h"

#include <dirent.h>
#include <errno.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "host/HostProcess.h"

extern char **environ;

namespace {

std::string StatLine(const struct stat &st, bool times) {
    char line[160];
    if (times)
        snprintf(line, sizeof line, " %llu:%llu %o %u %lld %lld.%09ld %lld.%09ld\n",
                 (unsigned long long)st.st_dev, (unsigned long long)st.st_ino,
                 (unsigned)st.st_mode, (unsigned)st.st_uid, (long long)st.st_size,
                 (long long)st.st_mtim.tv_sec, st.st_mtim.tv_nsec, (long long)st.st_ctim.tv_sec,
                 st.st_ctim.tv_nsec);
    else
        snprintf(line, sizeof line, " %llu:%llu %o %u\n", (unsigned long long)st.st_dev,
                 (unsigned long long)st.st_ino, (unsigned)st.st_mode, (unsigned)st.st_uid);
    return line;
}

// A file's identity and its last change, or of a folder and each of its
// entries: the files' changes, the names and identities of the others.  A
// folder's own times, and those of folders in it, change with whatever is
// made and removed in it (a run's output beside a test's host, its shared
// folder below), which a host does not load.
std::string Stamp(const std::string &path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return path + " missing\n";
    std::string stamp = path + StatLine(st, !S_ISDIR(st.st_mode));
    if (!S_ISDIR(st.st_mode))
        return stamp;
    std::vector<std::string> names;
    if (DIR *dir = opendir(path.c_str())) {
        while (struct dirent *e = readdir(dir))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                names.push_back(e->d_name);
        closedir(dir);
    }
    std::sort(names.begin(), names.end());
    for (const std::string &name : names)
        if (stat((path + "/" + name).c_str(), &st) == 0)
            stamp += name + StatLine(st, S_ISREG(st.st_mode));
    return stamp;
}

std::string FolderOfPath(const std::string &path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : slash == 0 ? "/" : path.substr(0, slash);
}

// The program exec runs for `name`: itself when it holds a '/', else the
// one on PATH.
std::string ProgramFile(const std::string &name) {
    if (name.find('/') != std::string::npos)
        return name;
    const std::string found = ProgramOnPath(name);
    return found.empty() ? name : found;
}

// The prefix's folder as a whole (not its registry files, which Wine's
// server rewrites as it pleases) and the stamp Wine keeps of its last
// update.
std::string PrefixStamp() {
    const std::string prefix = WinePrefixInUse();
    struct stat st;
    std::string stamp = "prefix " + prefix;
    stamp += stat(prefix.c_str(), &st) == 0 ? StatLine(st, false) : std::string(" missing\n");
    stamp += Stamp(prefix + "/.update-timestamp");
    stamp += "system.reg ";
    stamp += stat((prefix + "/system.reg").c_str(), &st) == 0 ? "present\n" : "missing\n";
    return stamp;
}

std::string ReadSmallFile(const char *path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// The limits a child inherits from this process (its calling thread).
std::string LimitsKey() {
    std::string key;
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    key += "cpus";
    if (sched_getaffinity(0, sizeof cpus, &cpus) == 0)
        for (int c = 0; c < CPU_SETSIZE; ++c)
            if (CPU_ISSET(c, &cpus))
                key += " " + std::to_string(c);
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, 0);
    key += "\nnice " + std::to_string(nice) + "\npolicy " + std::to_string(sched_getscheduler(0));
    key += "\nioprio " + std::to_string((long)syscall(SYS_ioprio_get, 1 /* a process */, 0));
    for (int r = 0; r < RLIM_NLIMITS; ++r) {
        struct rlimit limit;
        if (getrlimit((__rlimit_resource_t)r, &limit) == 0)
            key += "\nrlimit " + std::to_string(r) + " " + std::to_string(limit.rlim_cur) + " " +
                   std::to_string(limit.rlim_max);
    }
    const mode_t mask = umask(0);
    umask(mask);
    key += "\numask " + std::to_string(mask) + "\ncgroup " + ReadSmallFile("/proc/self/cgroup");
    return key;
}

// The parts of the key that are not files.
std::string SettingsKey(const std::vector<std::string> &command) {
    std::string key;
    for (const std::string &a : command) {
        key += a;
        key += '\0';
    }
    // In a fixed order: the run and the keeper may hold the same variables
    // in another.
    std::vector<std::string> environment;
    for (char **e = environ; *e; ++e)
        environment.push_back(*e);
    std::sort(environment.begin(), environment.end());
    for (const std::string &e : environment) {
        key += e;
        key += '\0';
    }
    key += LimitsKey();
    key += '\0';
    return key;
}

}  // namespace

std::string HostKey(const std::vector<std::string> &hostArgs, const std::string &modules) {
    const std::vector<std::string> command = HostCommand(hostArgs);
    std::string key = SettingsKey(command);
    key += Stamp(ProgramFile(command[0]));
    key += Stamp(FolderOfPath(command[1]));
    key += Stamp(AbsoluteFromHere(modules));
    key += PrefixStamp();
    return key;
}
