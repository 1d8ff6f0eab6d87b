// The Waver plug-in for GIMP 2.10: registers plug-in-waver under
// Filters > Distorts and runs the filter on the active drawable through the
// Windows host, as the front end does for an image file.
#include <stdlib.h>

#include <string>

#include <libgimp/gimp.h>

#include "FilterRun.h"
#include "Guard.h"
#include "Layer.h"

namespace {

const char kProcedure[] = "plug-in-waver";

// The procedure's parameters.  The points and the edge are the texts that
// `waver apply` takes with --points and --edge.
GimpParamDef kParams[] = {
    {GIMP_PDB_INT32, (gchar *)"run-mode",
     (gchar *)"The run mode { RUN-INTERACTIVE (0), RUN-NONINTERACTIVE (1), RUN-WITH-LAST-VALS (2) }"},
    {GIMP_PDB_IMAGE, (gchar *)"image", (gchar *)"Input image"},
    {GIMP_PDB_DRAWABLE, (gchar *)"drawable", (gchar *)"Input drawable"},
    {GIMP_PDB_STRING, (gchar *)"points",
     (gchar *)"Control points \"V,T V,T ...\": values -64..64, rows 0..128 rising, 2 to 50 points"},
    {GIMP_PDB_STRING, (gchar *)"edge", (gchar *)"How uncovered pixels are filled: \"wrap\" or \"repeat\""},
};

void Query() {
    gimp_install_procedure(
        kProcedure, "Shift each row sideways along a smooth curve",
        "Moves every row of the drawable, or of the selection, sideways by an amount read from a "
        "curve through the control points; uncovered pixels wrap around or repeat the edge.  "
        "Interactively the filter's own settings dialog opens on the drawable's pixels.",
        "Waver", "Waver", "2024", "Waver\u2026", "RGB*, GRAY*", GIMP_PLUGIN,
        G_N_ELEMENTS(kParams), 0, kParams, nullptr);
    gimp_plugin_menu_register(kProcedure, "<Image>/Filters/Distorts");
}

bool RequestOf(gint nparams, const GimpParam *param, FilterRequest *request, std::string *error) {
    switch (param[0].data.d_int32) {
    case GIMP_RUN_INTERACTIVE:
        if (!getenv("DISPLAY") || !*getenv("DISPLAY")) {
            *error = "the Waver settings dialog needs a display, and DISPLAY is not set";
            return false;
        }
        request->dialog = true;
        return true;
    case GIMP_RUN_NONINTERACTIVE:
        if (nparams != G_N_ELEMENTS(kParams)) {
            *error = "plug-in-waver takes run-mode, image, drawable, points and edge";
            return false;
        }
        request->points = param[3].data.d_string ? param[3].data.d_string : "";
        request->edge = param[4].data.d_string ? param[4].data.d_string : "";
        if (request->points.empty()) {
            *error = "plug-in-waver: the points are empty (\"V,T V,T ...\", as --points takes them)";
            return false;
        }
        return true;
    case GIMP_RUN_WITH_LAST_VALS:
        return true;
    }
    *error = "plug-in-waver: unknown run mode";
    return false;
}

GimpPDBStatusType Filter(gint nparams, const GimpParam *param, std::string *message) {
    FilterRequest request;
    if (nparams < 3 || !RequestOf(nparams, param, &request, message))
        return GIMP_PDB_CALLING_ERROR;
    LayerPlan plan;
    if (!PlanLayer(param[1].data.d_image, param[2].data.d_drawable, &plan, message))
        return GIMP_PDB_EXECUTION_ERROR;
    if (plan.area.area == kNothing)
        return GIMP_PDB_SUCCESS;
    gimp_progress_init("Waver");
    DrawableAccess access;
    access.read = [&plan](uint8_t *pixels) { ReadPixels(plan, pixels); };
    access.write = [&plan](const uint8_t *pixels) { WritePixels(plan, pixels); };
    access.progress = [](double fraction) { gimp_progress_update(fraction); };
    access.message = [](const std::string &text) { gimp_message(text.c_str()); };
    switch (RunFilter(plan.area, request, access, message)) {
    case kFiltered:
        gimp_progress_update(1.0);
        if (request.dialog)
            gimp_displays_flush();
        return GIMP_PDB_SUCCESS;
    case kCancelled:
        return GIMP_PDB_CANCEL;
    case kFailed:
        break;
    }
    return GIMP_PDB_EXECUTION_ERROR;
}

void Run(const gchar *, gint nparams, const GimpParam *param, gint *nreturn, GimpParam **values) {
    static GimpParam answer[2];
    static std::string message;
    PlugInWineSettings();
    gegl_init(nullptr, nullptr);
    message.clear();
    const GimpPDBStatusType status = Filter(nparams, param, &message);
    answer[0].type = GIMP_PDB_STATUS;
    answer[0].data.d_status = status;
    *values = answer;
    *nreturn = 1;
    if (status != GIMP_PDB_SUCCESS && !message.empty()) {
        message = "Waver: " + message;
        answer[1].type = GIMP_PDB_STRING;
        answer[1].data.d_string = (gchar *)message.c_str();
        *nreturn = 2;
    }
}

const GimpPlugInInfo kPlugIn = {nullptr, nullptr, Query, Run};

}  // namespace

int main(int argc, char **argv) {
    if (argc == 3 && std::string(argv[1]) == kGuardSwitch)
        return GuardMain(argv[2]);
    return gimp_main(&kPlugIn, argc, argv);
}
