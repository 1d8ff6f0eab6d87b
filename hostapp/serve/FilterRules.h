// What a serve job needs of the kind of filter it runs, beside the run
// driver's traits: the settings the job plays back, the block of a settings
// file, the check of the settings before the run, and the form of what the
// filter recorded.  The filter's own folder fills it in (waver/WaverServe.h
// for this filter); serving itself knows no filter.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "Job.h"
#include "run/DescriptorStore.h"

// The settings a job plays back.
struct Playback {
    bool have = false;        // the job plays settings back
    bool showDialog = false;  // the played-back step asks for the settings dialog
    Descriptor items;         // the settings, in playback order
};

struct FilterRules {
    // The job's playback (its script or inline settings) for a filter with
    // this scripting event; false with the message that refuses the job.
    bool (*loadPlayback)(const Job &job, uint32_t event, Playback *playback, std::string *error);
    // The settings block (of the traits' settingsBytes) in the job's settings
    // file; false with the note that says why the file is not used.
    bool (*readSettingsFile)(const Job &job, std::vector<uint8_t> *block, std::string *note);
    // The settings the run starts from (the kept block, empty when there is
    // none, and the playback), checked as the filter will check them; false
    // with the message that refuses the run.
    bool (*checkRunSettings)(const Job &job, const std::vector<uint8_t> &kept,
                             const Playback &playback, std::string *message);
    // The settings the filter recorded, as the "record" answer's value.
    std::string (*formatRecording)(uint32_t event, const Descriptor &recorded);
    // The settings block as it is kept: what the filter left undefined in
    // it (slots it does not use) made zero, so that the kept file holds
    // none of the process's memory.
    void (*tidySettings)(std::vector<uint8_t> *block);
};
