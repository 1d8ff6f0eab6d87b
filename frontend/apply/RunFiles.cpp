/*
 * Finishes a run on disk: the record comes first and can fail the run, the settings follow and can
 * only warn, and a separate sweep clears leftovers.
 */
#include "apply/RunFiles.h"

#include "files/Files.h"

bool WriteRunFiles(const RunPlan &plan, const BatchAnswers &answers, int done, std::string *error,
                   std::string *warning) {
    if (done == 0)
        return true;
    const std::string &record = plan.o.record;
    if (!record.empty()) {
        // Returns before the record's path is touched, so a file already there stays as it was.
        if (answers.record.empty()) {
            *error = "the filter recorded no settings";
            return false;
        }
        if (!WriteWholeFile(record, std::vector<uint8_t>(answers.record.begin(), answers.record.end()),
                            error))
            return false;
    }
    std::string why;
    // Reached only once any requested record is written; a failed record leaves the kept settings
    // alone.
    if (!SaveLastSettings(plan.settings, answers.keptSettings, &why))
        *warning = "the settings could not be kept for the next run: " + why;
    return true;
}

void RemoveLeftovers(const RunPlan &plan) {
    const ApplyOptions &o = plan.o;
    RemoveStaleTemporaries(plan.batch ? o.outDir : FolderOf(o.output), ".waver-");
    if (!o.record.empty())
        RemoveStaleTemporaries(FolderOf(o.record), ".waver-");
    RemoveStaleTemporaries(FolderOf(SettingsFilePath()), ".waver-");
    RemoveStaleRunFolders(SharedFolder());
}
