/*
 * Builds two texts as strings: a roff man page and a bash completion script. Both are fixed text
 * with a part in the middle generated from ApplyOptionTexts, so a row added to the option table
 * appears in both. The commands, files and exit codes are written out here by hand and must be
 * kept in step with the program. Roff and Joined prepare the table's plain text for the man page;
 * the completion uses the names as they are.
 */
#include "cli/Pages.h"

#include <vector>

#include "cli/Options.h"

namespace {

// Text for roff: backslashes and hyphens escaped, and a line that would
// start with a control character made plain.
std::string Roff(const std::string &text) {
    std::string out;
    // True at the start because each result is placed where it may open a line of the page.
    bool lineStart = true;
    for (char c : text) {
        // The zero-width `\&` goes in front, so roff prints the dot or quote instead of reading
        // the line as a request.
        if (lineStart && (c == '.' || c == '\''))
            out += "\\&";
        // Each character is escaped once in a single pass, so added backslashes are not escaped
        // again: `--out-dir` becomes `\-\-out\-dir`.
        if (c == '\\')
            out += "\\e";
        else if (c == '-')
            out += "\\-";
        else
            out += c;
        lineStart = c == '\n';
    }
    return out;
}

// The help's lines as one paragraph.
std::string Joined(const char *help) {
    std::string text = help;
    // A break in the help only suits the usage's columns; here roff fills the lines itself.
    for (char &c : text)
        if (c == '\n')
            c = ' ';
    return text;
}

}  // namespace

std::string ManPage(const std::string &version) {
    // The fixed text is roff already, with its hyphens escaped by hand; only inserted values go
    // through Roff, which would spoil the markup.
    std::string page =
        ".TH WAVER 1 \"\" \"waver " + Roff(version) + "\" \"User Commands\"\n"
        ".SH NAME\n"
        "waver \\- move the rows of an image sideways along a smooth curve\n"
        ".SH SYNOPSIS\n"
        ".B waver apply\n.I IN OUT\n[\\fIoptions\\fR]\n.br\n"
        ".B waver apply \\-\\-out\\-dir\n.I DIR\n[\\fB\\-\\-format\\fR \\fIEXT\\fR] \\fIIN\\fR... "
        "[\\fIoptions\\fR]\n.br\n"
        ".B waver info\n[\\fIFOLDER\\-OR\\-MODULE\\fR]\n.br\n"
        ".B waver about\n[\\fIFOLDER\\-OR\\-MODULE\\fR] [\\fB\\-\\-close\\-after\\fR \\fIMS\\fR]\n.br\n"
        ".B waver \\-\\-version\n"
        ".SH DESCRIPTION\n"
        "Waver runs a filter module for 32\\-bit Windows image editors under Wine on image files. "
        "It moves every row of the image, or of a selection, sideways by an amount read from a "
        "smooth curve that runs from the area's top to its bottom; the pixels the shift uncovers "
        "wrap around or repeat the row's edge. The command reads and writes the files itself "
        "(through libvips) and starts the Windows host under Wine for the filter.\n"
        ".PP\n"
        "Without \\fB\\-\\-script\\fR or \\fB\\-\\-points\\fR, \\fBapply\\fR uses the last run's "
        "settings. \\fIIN\\fR may be any image libvips reads; \\fIOUT\\fR's extension chooses its "
        "format.\n"
        ".SH COMMANDS\n"
        ".TP\n.B apply\nRuns the filter on an image, or with \\fB\\-\\-out\\-dir\\fR on each input.\n"
        ".TP\n.B info\nWhat each filter module's property list says.\n"
        ".TP\n.B about\nThe filter's About box (needs a display).\n"
        ".SH OPTIONS\n";
    for (const OptionText &o : ApplyOptionTexts()) {
        page += ".TP\n.B " + Roff(o.name) + "\n";
        // Inserted before the newline just written, so the placeholder stays on the .B line: `.B
        // \-\-script` becomes `.B \-\-script \fIFILE\fR`. A switch keeps its name alone.
        if (o.value)
            page.insert(page.size() - 1, " \\fI" + Roff(o.value) + "\\fR");
        page += Roff(Joined(o.help)) + "\n";
    }
    page +=
        ".SH FILES\n"
        ".TP\n.I $XDG_DATA_HOME/waver/wineprefix\n"
        "The Wine prefix the filter runs in (default \\fI~/.local/share/waver/wineprefix\\fR), made "
        "on first use with the dialog fonts.\n"
        ".TP\n.I $XDG_CONFIG_HOME/waver/LastSettings.bin\n"
        "The last run's settings (default \\fI~/.config/waver/LastSettings.bin\\fR).\n"
        ".TP\n.I /usr/lib/waver\n"
        "The Windows host, its library and the filter module.\n"
        ".SH ENVIRONMENT\n"
        ".TP\n.B WAVER_SETTINGS_FILE\nAnother file for the last settings.\n"
        ".TP\n.B WAVER_SHM_DIR\nThe folder of the shared pixel files (default \\fI/dev/shm\\fR).\n"
        ".TP\n.B XDG_DATA_HOME\\fR, \\fBXDG_CONFIG_HOME\n"
        "Where each user's files go; taken only when they are absolute paths.\n"
        ".SH EXIT STATUS\n"
        "0 done, 1 failed, 2 bad arguments, 3 stopped (Ctrl\\-C or another stop signal) or the "
        "settings dialog was cancelled.\n"
        ".SH SEE ALSO\n"
        ".BR gimp (1),\n.BR wine (1),\n.BR vips (1)\n";
    return page;
}

std::string BashCompletion() {
    std::string options, cases;
    for (const OptionText &o : ApplyOptionTexts()) {
        options += std::string(options.empty() ? "" : " ") + o.name;
        // A switch gets no case: the word after it is completed like any other.
        if (!o.value)
            continue;
        // A value of listed words (wrap|repeat) completes from the list,
        // any other from the files.
        const std::string value = o.value;
        // The space test keeps out placeholders that are not a plain word list. `wrap|repeat`
        // becomes `wrap repeat` for compgen -W, while `KIND` has no bar and completes from the
        // files.
        if (value.find('|') != std::string::npos && value.find(' ') == std::string::npos) {
            std::string words = value;
            for (char &c : words)
                if (c == '|')
                    c = ' ';
            cases += "        " + std::string(o.name) + ") COMPREPLY=($(compgen -W \"" + words +
                     "\" -- \"$cur\")); return ;;\n";
        } else {
            cases += "        " + std::string(o.name) + ") COMPREPLY=($(compgen -f -- \"$cur\")); return ;;\n";
        }
    }
    // The order of the script's tests matters. The first word completes to a command; then the
    // word before the cursor is looked up, and its case returns, so a value is never offered
    // option names. Only after that does a word beginning with `-` under `apply` list the options,
    // and what is left completes from the files.
    return "# bash completion for waver, written by `waver --completion`\n"
           "_waver() {\n"
           "    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}\n"
           "    if [ \"$COMP_CWORD\" -eq 1 ]; then\n"
           "        COMPREPLY=($(compgen -W \"apply info about --help --version\" -- \"$cur\"))\n"
           "        return\n"
           "    fi\n"
           "    case $prev in\n" +
           cases +
           "    esac\n"
           "    if [ \"${COMP_WORDS[1]}\" = apply ] && [[ $cur == -* ]]; then\n"
           "        COMPREPLY=($(compgen -W \"" + options + "\" -- \"$cur\"))\n"
           "        return\n"
           "    fi\n"
           "    COMPREPLY=($(compgen -f -- \"$cur\"))\n"
           "}\n"
           "complete -o filenames -F _waver waver\n";
}
