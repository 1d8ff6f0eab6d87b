// What a run reads and writes, and the checks before any pixel is decoded.
#pragma once

#include <string>

#include "apply/ApplyRun.h"

// The files the run reads, for the rule that no output may be one of them.
void ListInputs(RunPlan &plan);

// Reads the script, if there is one, into plan.script; why it cannot be
// read is kept in plan.scriptError for CheckRun to report in its turn.
// (Whether the run opens the dialog, which the script may ask for, is
// known before the checks: the hosts start before them.)
void ReadScript(RunPlan &plan);

// The checks that concern the run as a whole: the output folder, the
// record, a single file's output and the script, read by ReadScript.
// `code`: the exit code of a failure, 2 for a refusal of the command line
// itself (a format, a name, an output that is an input), 1 for what the
// files are (a folder that cannot be written in, a script that cannot be
// read).
bool CheckRun(RunPlan &plan, std::string *error, int *code);

// The outputs of the inputs, and which of them another input's output
// already claims: the first input keeps it, the later ones are refused.
void AssignOutputs(RunPlan &plan);

// The checks of one output that need no pixels: its format and folder, and
// that it is none of the run's inputs, not the record and no earlier
// output, and that its temporary name fits its folder.  Sets the encoder's
// suffix; `code` (may be null) as for CheckRun.
bool CheckOutput(const RunPlan &plan, const std::string &output, std::string *suffix,
                 std::string *error, int *code = nullptr);
