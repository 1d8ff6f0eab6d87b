// The front end as the tests run it to give a batch a host count of their
// choice on any machine (waver-fixed-hosts, built beside `waver` from the
// same code plus this file): WAVER_TEST_BATCH_HOSTS=N gives a batch at most
// N hosts whatever its cores, and the run says on stderr which path it
// took, so that a test of the concurrent path can check it ran.  `waver`
// itself does not link this file and reads no such variable.
#include <stdio.h>
#include <stdlib.h>

#include "apply/RunShape.h"

namespace {

const char *const kPathNames[] = {"stream-one", "stream-each", "whole-with-dialog",
                                  "batch-stages"};

void SayShape(const RunShape &shape) {
    fprintf(stderr, "waver-fixed-hosts: path %s, %d hosts, %d filter threads each\n",
            kPathNames[shape.path], shape.n.hosts, shape.n.hostThreads);
}

struct Install {
    Install() {
        const char *hosts = getenv("WAVER_TEST_BATCH_HOSTS");
        if (hosts && atoi(hosts) > 0)
            gRunShapeOverride.batchHosts = (unsigned)atoi(hosts);
        gRunShapeOverride.chosen = SayShape;
    }
} install;

}  // namespace
