// The Waver plug-in for GIMP 2.10: registers plug-in-waver under
// Filters > Distorts and runs the filter on the active drawable through the
// Windows host, as the front end does for an image file.
#include <string>

#include <libgimp/gimp.h>

#include "FilterRun.h"
#include "Guard.h"
#include "Layer.h"
#include "Procedure.h"
// After Layer.h, whose plan and item types its templates take.
#include "GimpRun.h"

namespace {

GimpParamDef kParams[] = {
    {GIMP_PDB_INT32, (gchar *)"run-mode",
     (gchar *)"The run mode { RUN-INTERACTIVE (0), RUN-NONINTERACTIVE (1), RUN-WITH-LAST-VALS (2) }"},
    {GIMP_PDB_IMAGE, (gchar *)"image", (gchar *)"Input image"},
    {GIMP_PDB_DRAWABLE, (gchar *)"drawable", (gchar *)"Input drawable"},
    {GIMP_PDB_STRING, (gchar *)kPointsArgument, (gchar *)kPointsHelp},
    {GIMP_PDB_STRING, (gchar *)kEdgeArgument, (gchar *)kEdgeHelp},
};

void Query() {
    gimp_install_procedure(kProcedureName, kProcedureBlurb, kProcedureHelp, kProcedureAuthor,
                           kProcedureCopyright, kProcedureDate, kMenuLabel, kImageTypes,
                           GIMP_PLUGIN, G_N_ELEMENTS(kParams), 0, kParams, nullptr);
    gimp_plugin_menu_register(kProcedureName, kMenuPath);
}

bool RequestOf(gint nparams, const GimpParam *param, FilterRequest *request, std::string *error) {
    const auto text = [&](int i) {
        return nparams > i && param[i].data.d_string ? std::string(param[i].data.d_string) : "";
    };
    switch (param[0].data.d_int32) {
    case GIMP_RUN_INTERACTIVE:
        return RequestFor(kRunInteractive, "", "", request, error);
    case GIMP_RUN_NONINTERACTIVE:
        if (nparams != G_N_ELEMENTS(kParams)) {
            *error = "plug-in-waver takes run-mode, image, drawable, points and edge";
            return false;
        }
        return RequestFor(kRunNonInteractive, text(3), text(4), request, error);
    case GIMP_RUN_WITH_LAST_VALS:
        // GIMP 2.10 keeps no values of its own for a procedure: the last
        // settings are the filter's.
        return RequestFor(kRunLastValues, "", "", request, error);
    }
    *error = "unknown run mode";
    return false;
}

// The window the dialog belongs to: that of the run's progress or its
// display (the image window a menu run came from), else the first there is.
uint64_t GimpWindow() {
    if (const gint window = gimp_progress_get_window_handle())
        return (uint32_t)window;
    gint32 display = gimp_default_display();
    for (gint32 id = 1; !gimp_display_is_valid(display) && id <= kDisplaysScanned; ++id)
        display = id;
    return gimp_display_is_valid(display) ? (uint32_t)gimp_display_get_window_handle(display) : 0;
}

GimpPDBStatusType Filter(gint nparams, const GimpParam *param, std::string *message) {
    FilterRequest request;
    if (nparams < 3 || !RequestOf(nparams, param, &request, message))
        return GIMP_PDB_CALLING_ERROR;
    if (request.dialog)
        request.parentWindow = GimpWindow();
    return FilterDrawable<LayerPlan>(param[1].data.d_image, param[2].data.d_drawable, request,
                                     message);
}

void Run(const gchar *, gint nparams, const GimpParam *param, gint *nreturn, GimpParam **values) {
    static GimpParam answer[2];
    static std::string message;
    PlugInWineSettings();
    gegl_init(nullptr, nullptr);
    message.clear();
    const GimpPDBStatusType status = Filter(nparams, param, &message);
    // A run from the menu, Repeat (Ctrl+F) included, shows its result at
    // once; a script flushes when it is done with its own calls.
    if (status == GIMP_PDB_SUCCESS && param[0].data.d_int32 != GIMP_RUN_NONINTERACTIVE)
        gimp_displays_flush();
    answer[0].type = GIMP_PDB_STATUS;
    answer[0].data.d_status = status;
    *values = answer;
    *nreturn = 1;
    if (status != GIMP_PDB_SUCCESS && !message.empty()) {
        message = PlugInMessage(message);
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
