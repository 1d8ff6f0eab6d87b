#include "base/Cpus.h"

#include <sched.h>
#include <stdio.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace {

// The folder of this process's cgroup in a hierarchy: cgroup v2's
// ("0::/PATH" in /proc/self/cgroup, under /sys/fs/cgroup), or cgroup v1's
// cpu controller ("N:cpu,cpuacct:/PATH", under /sys/fs/cgroup/cpu).
std::string CgroupFolder(bool v2) {
    std::ifstream in("/proc/self/cgroup");
    std::string line;
    while (std::getline(in, line)) {
        if (v2 && line.rfind("0::", 0) == 0)
            return "/sys/fs/cgroup" + line.substr(3);
        const size_t colon = line.find(':'), second = line.find(':', colon + 1);
        if (!v2 && colon != std::string::npos && second != std::string::npos) {
            const std::string controllers = "," + line.substr(colon + 1, second - colon - 1) + ",";
            if (controllers.find(",cpu,") != std::string::npos)
                return "/sys/fs/cgroup/cpu" + line.substr(second + 1);
        }
    }
    return std::string();
}

std::string FileText(const std::string &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The CPUs one cgroup's quota allows, 0 for none.
unsigned FolderQuota(const std::string &folder, bool v2) {
    if (v2)
        return CpusOfQuota(FileText(folder + "/cpu.max"));
    // cgroup v1 keeps the two numbers apart; -1 means no limit.
    std::string quota = FileText(folder + "/cpu.cfs_quota_us");
    const std::string period = FileText(folder + "/cpu.cfs_period_us");
    while (!quota.empty() && (quota.back() == '\n' || quota.back() == ' '))
        quota.pop_back();
    return quota.empty() || quota[0] == '-' ? 0 : CpusOfQuota(quota + " " + period);
}

// The smallest quota of the process's cgroup and the ones above it: a
// container's limit is often set on a parent.
unsigned QuotaCpus() {
    unsigned least = 0;
    for (bool v2 : {true, false}) {
        const std::string root = v2 ? "/sys/fs/cgroup" : "/sys/fs/cgroup/cpu";
        std::string folder = CgroupFolder(v2);
        while (folder.size() >= root.size()) {
            const unsigned n = FolderQuota(folder, v2);
            if (n > 0 && (least == 0 || n < least))
                least = n;
            if (folder.size() == root.size())
                break;
            folder = folder.substr(0, folder.find_last_of('/'));
            if (folder.size() < root.size())
                folder = root;
        }
    }
    return least;
}

}  // namespace

unsigned CpusOfQuota(const std::string &cpuMax) {
    char quota[32] = {};
    unsigned long long period = 0;
    if (sscanf(cpuMax.c_str(), "%31s %llu", quota, &period) != 2 || period == 0)
        return 0;
    char *end = nullptr;
    const unsigned long long q = strtoull(quota, &end, 10);
    if (end == quota || *end != 0 || q == 0)
        return 0;  // "max", or not a number
    return (unsigned)((q + period - 1) / period);
}

unsigned UsableCpus() {
    unsigned n = 0;
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        n = (unsigned)CPU_COUNT(&set);
    if (n == 0)
        n = std::thread::hardware_concurrency();
    const unsigned quota = QuotaCpus();
    if (quota > 0 && quota < n)
        n = quota;
    return n > 0 ? n : 1;
}
