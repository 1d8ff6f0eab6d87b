// The files of the run itself, besides the images: the record, the last
// settings for the next run, and what killed runs left behind.
#pragma once

#include <string>

#include "apply/ApplyRun.h"

// Writes the record (--record) and keeps the settings for the next run,
// once the images are done and at least one was written.  False with the
// reason when the record cannot be written, which then does not exist (it
// is written whole or not at all); a failure to keep the settings does not
// fail the run and comes back in *warning.
bool WriteRunFiles(const RunPlan &plan, const BatchAnswers &answers, int done, std::string *error,
                   std::string *warning);

// Removes the temporaries of killed runs wherever this run writes: the
// outputs' folder, the record's, the last settings' and the shared folder.
void RemoveLeftovers(const RunPlan &plan);
