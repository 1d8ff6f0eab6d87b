/*
 * Gives the tests scratch folders, size-limited disks, repeatable images, and a way to run a
 * program and watch it from outside. A run builds its arguments and environment, forks with stdout
 * on a pipe and stderr on a pipe or pseudo-terminal, then loops: collect output, decide whether
 * the signal is due, check for exit. The signal conditions look at the output gathered so far, so
 * reading and signalling share one loop. The process helpers read /proc and therefore need Linux.
 */
#include "TestSupport.h"

#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <sys/stat.h>

#include <fstream>
#include <algorithm>
#include <iterator>
#include <sstream>

TempDir::TempDir() {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char name[] = "/tmp/waver-frontend-test-XXXXXX";
    path = mkdtemp(name);
}

TempDir::~TempDir() {
    const std::string command = "rm -rf '" + path + "'";
    if (system(command.c_str()) != 0)
        fprintf(stderr, "could not remove %s\n", path.c_str());
}

// Declare it after the TempDir that holds its folder: destruction runs in reverse, so the unmount
// comes before that folder's rm -rf. Without root no mount is tried, and the path stays a plain
// folder with no size limit; check `mounted` before relying on the size.
SmallDisk::SmallDisk(const std::string &path, const char *size) : path(path) {
    mkdir(path.c_str(), 0700);
    const std::string command =
        "mount -t tmpfs -o size=" + std::string(size) + " tmpfs '" + path + "' 2>/dev/null";
    mounted = geteuid() == 0 && system(command.c_str()) == 0;
}

SmallDisk::~SmallDisk() {
    if (mounted && system(("umount '" + path + "'").c_str()) != 0)
        fprintf(stderr, "could not unmount %s\n", path.c_str());
}

vips::VImage MakeTestImage(int width, int height, int bands, uint32_t seed) {
    std::vector<uint8_t> pixels((size_t)width * height * bands);
    // Unsigned arithmetic wraps, so the same seed and dimensions give the same pixels on each run.
    uint32_t state = seed * 2654435761u + 1;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int b = 0; b < bands; ++b) {
                state = state * 1664525u + 1013904223u;
                // A ramp across the row, shifted by row and band. With width 128, x = 64, y = 10
                // and b = 1 it is 128 + 30 + 60 = 218; the top three bits of the state then add 0
                // to 7. A width of 1 divides by 1 instead of 0.
                const int smooth = (x * 255 / (width > 1 ? width - 1 : 1) + y * 3 + b * 60) & 255;
                pixels[((size_t)y * width + x) * bands + b] =
                    (uint8_t)((smooth + (int)(state >> 29)) & 255);
            }
    vips::VImage image = vips::VImage::new_from_memory(pixels.data(), pixels.size(), width, height,
                                                      bands, VIPS_FORMAT_UCHAR);
    // new_from_memory only refers to `pixels`, which ends with this function; copy_memory gives
    // the returned image pixels of its own.
    return image
        .copy(vips::VImage::option()->set(
            "interpretation", bands <= 2 ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB))
        .copy_memory();
}

std::vector<uint8_t> PixelsOf(const vips::VImage &image) {
    size_t size = 0;
    void *data = image.write_to_memory(&size);
    std::vector<uint8_t> pixels((uint8_t *)data, (uint8_t *)data + size);
    // write_to_memory hands over a buffer allocated by GLib, so it is released with g_free and not
    // with free or delete.
    g_free(data);
    return pixels;
}

// A file that cannot be opened reads as an empty vector, the same as an empty file.
std::vector<uint8_t> ReadFileBytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFileBytes(const std::string &path, const std::vector<uint8_t> &bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write((const char *)bytes.data(), (std::streamsize)bytes.size());
}

// A folder that cannot be opened gives an empty list too, and the names come in readdir's order,
// unsorted.
std::vector<std::string> FolderEntries(const std::string &path) {
    std::vector<std::string> names;
    if (DIR *dir = opendir(path.c_str())) {
        while (struct dirent *e = readdir(dir))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                names.push_back(e->d_name);
        closedir(dir);
    }
    return names;
}

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>

extern char **environ;

namespace {

double Now() {
    struct timespec t;
    // The monotonic clock does not jump when the system time is set, so differences stay valid as
    // durations.
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + t.tv_nsec / 1e9;
}

// An extra entry takes the place of an inherited one of the same name. The comparison includes the
// '=', so "A=1" replaces "A=2" but leaves "AB=2". Each extra needs its '=': without one the
// compared length is 0 and every inherited entry counts as replaced.
std::vector<std::string> ChildEnvironment(const std::vector<std::string> &extra) {
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e) {
        const std::string entry = *e;
        bool replaced = false;
        for (const std::string &x : extra)
            replaced |= entry.compare(0, x.find('=') + 1, x, 0, x.find('=') + 1) == 0;
        if (!replaced)
            env.push_back(entry);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

// The last percentage the progress bar shows ("... ]  42%"), or -1.
int BarPercent(const std::string &err) {
    // Redraws are appended to the same text, so the last '%' is the newest. The three characters
    // before it hold the number: " 42" gives 42, "100" gives 100.
    const size_t end = err.rfind('%');
    if (end == std::string::npos || end < 3)
        return -1;
    return atoi(err.substr(end - 3, 3).c_str());
}

}  // namespace

// True once the process blocks `sig` to take it on a thread of its own, as
// the front end does first thing.
static bool WatchesSignal(pid_t pid, int sig) {
    FILE *f = fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
    if (!f)
        return false;
    char line[256];
    unsigned long long blocked = 0;
    while (fgets(line, sizeof line, f))
        if (sscanf(line, "SigBlk: %llx", &blocked) == 1)
            break;
    fclose(f);
    // Signal n is bit n - 1 of the mask: with SigBlk 4002, SIGINT (2) and SIGTERM (15) are
    // blocked.
    return (blocked >> (sig - 1)) & 1;
}

RunResult RunWaver(const std::vector<std::string> &args, RunControl *control) {
    RunControl none;
    RunControl &c = control ? *control : none;
    std::vector<std::string> argvText = {c.program.empty() ? WAVER_FRONTEND_PROGRAM : c.program};
    if (!c.runAs.empty())
        argvText = {"/usr/sbin/runuser", "-u", c.runAs, "--", c.program};
    argvText.insert(argvText.end(), args.begin(), args.end());
    std::vector<char *> argv;
    // These pointers lead into argvText's strings, so argvText must not change from here until
    // execve.
    for (std::string &a : argvText)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    std::vector<std::string> envText = ChildEnvironment(c.environment);
    std::vector<char *> envp;
    for (std::string &e : envText)
        envp.push_back(&e[0]);
    envp.push_back(nullptr);

    int outPipe[2], errPipe[2];
    // The exit code stays -1 here, a value no finished run reports.
    if (pipe(outPipe) != 0 || pipe(errPipe) != 0)
        return RunResult();
    int master = -1;
    const double start = Now();
    struct winsize size = {};
    size.ws_row = 24;
    size.ws_col = (unsigned short)(c.columns > 0 ? c.columns : 80);
    pid_t pid = c.terminal ? forkpty(&master, nullptr, nullptr, &size) : fork();
    if (pid == 0) {
        // On a terminal the program's stderr is the terminal (so it draws
        // its bar); its stdout stays a pipe.
        dup2(outPipe[1], 1);
        if (!c.terminal)
            dup2(errPipe[1], 2);
        else
            setpgid(0, 0);
        close(outPipe[0]);
        close(errPipe[0]);
        close(outPipe[1]);
        close(errPipe[1]);
        // Done after the dup2 calls, which would otherwise open these descriptors again.
        for (int fd : c.closed)
            close(fd);
        // execve returns only on failure; 127 then tells that the program could not be started,
        // and _exit skips the exit handlers copied from the test process.
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    // While the parent held a write end, the pipes would never report their end.
    close(outPipe[1]);
    close(errPipe[1]);
    RunResult r;
    bool signalled = false;
    c.signalSeconds = -1;
    double watchingAt = -1;  // when the program began to watch for the signal
    double exitedAt = -1;
    int fds[3] = {outPipe[0], errPipe[0], master};
    // On a terminal the program's stderr arrives through the master, so it goes to r.err as well.
    std::string *into[3] = {&r.out, &r.err, &r.err};
    int status = 0;
    for (;;) {
        struct pollfd p[3];
        int n = 0;
        int map[3];
        // Streams already closed are left out, and `map` leads from a poll slot back to its
        // stream: with stdout closed, slot 0 is stream 1.
        for (int i = 0; i < 3; ++i)
            if (fds[i] >= 0) {
                p[n] = {fds[i], POLLIN, 0};
                map[n++] = i;
            }
        // The 20 ms limit keeps the signal, exit and time checks going while the program is
        // silent.
        poll(p, (nfds_t)n, 20);
        for (int k = 0; k < n; ++k) {
            if (!(p[k].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buf[4096];
            const ssize_t got = read(p[k].fd, buf, sizeof buf);
            if (got > 0) {
                into[map[k]]->append(buf, (size_t)got);
            } else {
                close(p[k].fd);
                fds[map[k]] = -1;
            }
        }
        const double t = Now() - start;
        // A signal at a time is timed from the moment the program watches
        // for it: one sent while the system still loads the program's
        // libraries would end it as any program ends, which is not what is
        // tested (and how long loading takes depends on the machine's load).
        if (watchingAt < 0 && c.signalAfter >= 0 && WatchesSignal(pid, c.signal))
            watchingAt = t;
        // The first condition that is set decides alone; the later ones are then ignored, even if
        // they would hold.
        const bool due = c.signalWhen               ? c.signalWhen(r)
                         : !c.signalAtOutput.empty() ? r.out.find(c.signalAtOutput) != std::string::npos
                         : c.signalAtPercent >= 0  ? BarPercent(r.err) >= c.signalAtPercent
                         : c.signalAfter >= 0      ? watchingAt >= 0 && t - watchingAt >= c.signalAfter
                                                   : false;
        // Sent at most once, and not after the exit was collected, since the pid may then belong
        // to another process.
        if (!signalled && due && exitedAt < 0) {
            signalled = true;
            c.signalSeconds = t;
            if (c.terminal && c.signal == SIGINT) {
                const char interrupt = 3;  // ^C: the terminal signals its foreground group
                if (write(master, &interrupt, 1) != 1)
                    kill(pid, SIGINT);
            } else {
                kill(pid, c.signal);
            }
        }
        if (t > 120 && exitedAt < 0)
            kill(pid, SIGKILL);
        // WNOHANG keeps the loop reading, so a program that fills a pipe is not left blocked while
        // the test waits for it.
        if (exitedAt < 0 && waitpid(pid, &status, WNOHANG) == pid) {
            exitedAt = t;
            r.seconds = t;
        }
        // Wine's own background processes may keep a copy of the streams
        // open after the program has exited: read what is there, then stop.
        const bool drained = fds[0] < 0 && (fds[1] < 0 || c.terminal);
        // If a stream is held open after an exit at 2.0 seconds, the loop ends once the time is
        // past 3.0.
        if (exitedAt >= 0 && (drained || t - exitedAt > 1.0))
            break;
    }
    for (int fd : fds)
        if (fd >= 0)
            close(fd);
    // A run ended by SIGKILL (9) gives 137, by SIGINT (2) 130.
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

namespace {

std::string ProcFile(pid_t pid, const char *name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

// `name` may match anywhere in the command line, so the caller itself is listed if its own
// arguments hold it. Arguments are parted by NUL bytes here, so a name with a space does not match
// across two of them.
std::vector<pid_t> ProcessesNamed(const std::string &name) {
    std::vector<pid_t> found;
    DIR *proc = opendir("/proc");
    while (struct dirent *e = proc ? readdir(proc) : nullptr) {
        // Entries that are not processes, such as "meminfo", turn into 0 and are skipped.
        const pid_t pid = (pid_t)atoi(e->d_name);
        if (pid > 0 && ProcFile(pid, "cmdline").find(name) != std::string::npos)
            found.push_back(pid);
    }
    if (proc)
        closedir(proc);
    return found;
}

std::string EnvironmentOf(pid_t pid) {
    std::string env = ProcFile(pid, "environ");
    // Each entry ends in a NUL, so the last line gets its newline too.
    std::replace(env.begin(), env.end(), '\0', '\n');
    return env;
}

std::string CommandLineOf(pid_t pid) {
    std::string command = ProcFile(pid, "cmdline");
    std::replace(command.begin(), command.end(), '\0', ' ');
    return command;
}
