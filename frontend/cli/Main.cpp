// waver: the command a user runs.  It reads and writes every file itself
// (natively, through libvips for images) and starts the Windows host under
// Wine only for what needs the filter module.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "apply/Apply.h"
#include "base/Spawn.h"
#include "host/HostClient.h"
#include "host/HostProcess.h"
#include "cli/Interrupt.h"
#include "cli/Options.h"
#include "cli/Pages.h"
#include "host/SharedImage.h"
#include "host/WindowsPath.h"
#include "host/WineReady.h"
#include "files/Places.h"
#include "files/Files.h"

namespace {

// The commands' usage; apply's options come from their table.
std::string Usage() {
    return "usage: waver COMMAND ...    (waver --version: the version)\n"
           "  info [FOLDER-OR-MODULE]            what the filter modules' property lists say\n"
           "  about [FOLDER-OR-MODULE] [--close-after MS]\n"
           "                                     the filter's About box\n"
           "  gimp install|uninstall             the GIMP 2.10 plug-in (Filters > Distorts > Waver...)\n"
           "  apply IN OUT [options]             runs the filter on an image\n"
           "  apply --out-dir DIR [--format EXT] IN... [options]\n"
           "                                     runs it on each IN; options:\n" +
           ApplyOptionLines(6) +
           "    IN may be any image libvips reads (PNG, JPEG, TIFF, WebP, GIF, HEIF/AVIF, ...); OUT's\n"
           "    extension chooses its format.  Without --script or --points the last run's settings\n"
           "    are used.\n"
           "  --version                          the version of Waver\n"
           "exit codes: 0 done, 1 failed, 2 bad arguments, 3 stopped: Ctrl-C or another stop signal,\n"
           "            or the settings dialog was cancelled.\n";
}

// Runs the host with the terminal's own streams and returns its exit code.
int RunHostDirectly(const std::vector<std::string> &hostArgs) {
    ChildSpec host;
    host.argv = HostCommand(hostArgs);
    pid_t pid = -1;
    const int spawned = SpawnChild(host, &pid);
    if (spawned != 0) {
        fprintf(stderr, "waver: cannot start the Windows host (%s): %s\n", host.argv[0].c_str(),
                strerror(spawned));
        return 1;
    }
    const int status = WaitChild(pid);
    return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : 3;
}

// `info` and `about`: the host does the work; paths are handed over as the
// Windows host sees them.
int ForwardToHost(const std::vector<std::string> &args) {
    std::string error;
    if (!ReadyForHost(&error)) {
        fprintf(stderr, "waver: %s\n", error.c_str());
        return 1;
    }
    std::vector<std::string> hostArgs = {args[0]};
    bool named = false;
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string &a = args[i];
        if (a.rfind("--", 0) == 0 || (i > 0 && args[i - 1] == "--close-after")) {
            hostArgs.push_back(a);
            continue;
        }
        const std::string windows = WindowsPath(a);
        if (windows.empty()) {
            fprintf(stderr, "waver: %s: %s\n", Shown(a).c_str(),
                    access(a.c_str(), F_OK) == 0 ? "its name cannot be handed to the Windows host"
                                                 : "does not exist");
            return 1;
        }
        hostArgs.push_back(windows);
        named = true;
    }
    // Without a folder an installed host looks in its own tree's modules
    // (the build tree's host was built knowing its own).
    const std::string modules = WindowsPath(Parts().modules);
    if (!named && Parts().installed && !modules.empty())
        hostArgs.insert(hostArgs.begin() + 1, modules);
    return RunHostDirectly(hostArgs);
}

// Descriptors 0, 1 and 2 that the caller closed (`>&-`) are opened on
// /dev/null: else the next file opened (a pixel file, the output, a pipe
// to the host) would get the number, and messages would land in it.
void OpenStandardDescriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        const int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (opened >= 0 && opened != fd) {
            dup2(opened, fd);
            close(opened);
        }
    }
}

}  // namespace

int main(int argc, char **argv) {
    OpenStandardDescriptors();
    std::string error;
    StopWatch stopWatch;
    if (!WatchStopSignals(&stopWatch, &error)) {
        fprintf(stderr, "waver: %s\n", error.c_str());
        return 1;
    }
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 1 && args[0] == "--version") {
        printf("waver %s\n", WAVER_VERSION);
        return 0;
    }
    // The build writes the man page and the completion from the option
    // table through these.
    if (args.size() == 1 && (args[0] == "--man" || args[0] == "--completion")) {
        fputs((args[0] == "--man" ? ManPage(WAVER_VERSION) : BashCompletion()).c_str(), stdout);
        return 0;
    }
    DefaultWineSettings(false);
    if (args.empty() || args[0] == "help" || args[0] == "--help" || args[0] == "-h") {
        fputs(Usage().c_str(), args.empty() ? stderr : stdout);
        return args.empty() ? 2 : 0;
    }
    if (args[0] == "--version") {
        printf("waver %s\n", WAVER_VERSION);
        return 0;
    }
    if (args[0] == "info" || args[0] == "about")
        return ForwardToHost(args);
    if (args[0] != "apply") {
        fprintf(stderr, "waver: unknown command '%s'\n%s", Shown(args[0]).c_str(), Usage().c_str());
        return 2;
    }
    // The run starts the image library once its hosts are on their way.
    const int code = RunApply(std::vector<std::string>(args.begin() + 1, args.end()), argv[0]);
    fflush(stdout);
    EndStopWatch(&stopWatch);
    // The image library's threads are not waited for: everything of the run
    // has been written or removed by now.
    _exit(code);
}
