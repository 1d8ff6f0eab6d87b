/*
 * Turns the command line into one command's run and chooses the filter module for commands that
 * need one. RunCommand strips the command word, hands over the remaining arguments and returns the
 * command's exit code. FindFilterModule takes candidates from FindModules and tests each by
 * reading its property list, which runs no module code.
 */
#include "commands/Commands.h"
#include "win32/Paths.h"

#include "module/ModuleFile.h"

bool FindFilterModule(const std::string &folderOrModule, std::string *path, std::string *error) {
    std::vector<std::string> modules;
    if (!FindModules(folderOrModule, &modules, error))
        return false;
    // Just the first refusal is kept for the message; a later candidate that reads well makes it
    // irrelevant.
    std::string firstRefusal;
    for (const std::string &candidate : modules) {
        PropertyList list;
        std::string why;
        if (ReadModuleInfo(candidate, &list, &why)) {
            *path = candidate;
            // FindModules sorts a folder's modules by path, so the choice among several usable
            // ones is repeatable.
            return true;
        }
        if (firstRefusal.empty())
            firstRefusal = ShownPath(candidate) + ": " + why;
    }
    *error = modules.empty() ? "no filter modules (*" + std::string(kModuleExtension) + ") in " +
                                   ShownPath(folderOrModule)
                             : "no usable filter module: " + firstRefusal;
    return false;
}

static const char kUsage[] =
    "usage: waverhost COMMAND ...\n"
    "  info [FOLDER-OR-MODULE]            what the filter modules' property lists say\n"
    "  about [FOLDER-OR-MODULE] [--close-after MS]\n"
    "                                     the filter's About box\n"
    "  serve [--threads N] [FOLDER-OR-MODULE]\n"
    "                                     runs filter jobs that arrive as records on the\n"
    "                                     standard input (the front end's side of `waver apply`),\n"
    "                                     the filter on N threads (default: one per processor)\n"
    "exit codes: 0 done, 1 failed, 2 bad arguments, 3 stopped before the end: by Ctrl-C,\n"
    "    or the settings dialog was cancelled (nothing is written then).\n";

int RunCommand(const std::vector<std::string> &args, std::ostream &out, std::ostream &err) {
    // Help that was asked for goes to the output with code 0; a missing command prints the same
    // text as an error with code 2. The empty test comes first because args[0] needs an element.
    if (args.empty() || args[0] == "help" || args[0] == "--help" || args[0] == "-h") {
        (args.empty() ? err : out) << kUsage;
        return args.empty() ? 2 : 0;
    }
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    if (args[0] == "info")
        return RunInfoCommand(rest, out, err);
    if (args[0] == "about")
        return RunAboutCommand(rest, out, err);
    if (args[0] == "serve")
        return RunServeCommand(rest, err);
    err << "waver: unknown command '" << args[0] << "'\n" << kUsage;
    return 2;
}
