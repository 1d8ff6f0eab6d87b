// The Waver plug-in for GIMP 3: a GimpPlugIn with one image procedure,
// plug-in-waver under Filters > Distorts, which runs the filter on the
// selected drawable through the Windows host, as the front end does for an
// image file.  Its points and edge are arguments of the procedure; GIMP's
// procedure config keeps their last values.
#include <string>

#include <libgimp/gimp.h>

#include "FilterRun.h"
#include "Guard.h"
#include "Layer.h"
#include "Procedure.h"
// After Layer.h, whose plan and item types its templates take.
#include "GimpRun.h"

namespace {

struct WaverPlugIn {
    GimpPlugIn parent_instance;
};
struct WaverPlugInClass {
    GimpPlugInClass parent_class;
};

GType waver_plug_in_get_type();
G_DEFINE_TYPE(WaverPlugIn, waver_plug_in, GIMP_TYPE_PLUG_IN)

GimpValueArray *Failed(GimpProcedure *procedure, GimpPDBStatusType status,
                       const std::string &message) {
    GError *error = message.empty() ? nullptr
                                    : g_error_new_literal(GIMP_PLUG_IN_ERROR, 0,
                                                          PlugInMessage(message).c_str());
    return gimp_procedure_new_return_values(procedure, status, error);
}

RunKind KindOf(GimpRunMode mode) {
    switch (mode) {
    case GIMP_RUN_INTERACTIVE:
        return kRunInteractive;
    case GIMP_RUN_WITH_LAST_VALS:
        return kRunLastValues;
    default:
        return kRunNonInteractive;
    }
}

std::string TextOf(GimpProcedureConfig *config, const char *argument) {
    gchar *value = nullptr;
    g_object_get(config, argument, &value, nullptr);
    std::string text = value ? value : "";
    g_free(value);
    return text;
}

// An X window id as GIMP hands it over, 0 for none (or another windowing
// system's handle).
uint64_t XWindowOf(GBytes *handle) {
    if (!handle)
        return 0;
    gsize size = 0;
    const void *data = g_bytes_get_data(handle, &size);
    uint64_t window = 0;
    if (size == sizeof(uint32_t))
        window = *(const uint32_t *)data;
    else if (size == sizeof(uint64_t))
        window = *(const uint64_t *)data;
    g_bytes_unref(handle);
    return window;
}

// The window the dialog belongs to: that of the run's progress or its
// display (the image window a menu run came from), else the first there is.
uint64_t GimpWindow() {
    if (const uint64_t window = XWindowOf(gimp_progress_get_window_handle()))
        return window;
    GimpDisplay *display = gimp_default_display();
    for (gint32 id = 1; !(display && gimp_display_is_valid(display)) && id <= kDisplaysScanned;
         ++id)
        display = gimp_display_id_is_valid(id) ? gimp_display_get_by_id(id) : nullptr;
    return display ? XWindowOf(gimp_display_get_window_handle(display)) : 0;
}

GimpValueArray *Run(GimpProcedure *procedure, GimpRunMode mode, GimpImage *image,
                    GimpDrawable **drawables, GimpProcedureConfig *config, gpointer) {
    PlugInWineSettings();
    gegl_init(nullptr, nullptr);
    // One drawable a run: the settings dialog previews one drawable and its
    // curve spans that drawable's area, so settings made for one would be
    // a guess for the others.  A run a layer, each with its own dialog,
    // says what each gets.
    int count = 0;
    while (drawables && drawables[count])
        ++count;
    if (count != 1)
        return Failed(procedure, GIMP_PDB_CALLING_ERROR,
                      "one layer at a time is filtered, and " + std::to_string(count) +
                          " are selected: select only the one to filter");
    FilterRequest request;
    std::string message;
    if (!RequestFor(KindOf(mode), TextOf(config, kPointsArgument), TextOf(config, kEdgeArgument),
                    &request, &message))
        return Failed(procedure, GIMP_PDB_CALLING_ERROR, message);
    if (request.dialog)
        request.parentWindow = GimpWindow();
    const GimpPDBStatusType status =
        FilterDrawable<LayerPlan>(image, drawables[0], request, &message);
    if (status != GIMP_PDB_SUCCESS)
        return Failed(procedure, status, message);
    // The dialog's settings are the filter's last settings now; empty texts
    // make Repeat (Ctrl+F), which takes the kept values, run on them.
    if (request.dialog)
        g_object_set(config, kPointsArgument, "", kEdgeArgument, "", nullptr);
    // A run from the menu, Repeat included, shows its result at once; a
    // script flushes when it is done with its own calls.
    if (mode != GIMP_RUN_NONINTERACTIVE)
        gimp_displays_flush();
    return gimp_procedure_new_return_values(procedure, GIMP_PDB_SUCCESS, nullptr);
}

GList *QueryProcedures(GimpPlugIn *) { return g_list_append(nullptr, g_strdup(kProcedureName)); }

GimpProcedure *CreateProcedure(GimpPlugIn *plugIn, const gchar *name) {
    if (g_strcmp0(name, kProcedureName) != 0)
        return nullptr;
    GimpProcedure *procedure = gimp_image_procedure_new(plugIn, name, GIMP_PDB_PROC_TYPE_PLUGIN,
                                                        Run, nullptr, nullptr);
    gimp_procedure_set_image_types(procedure, kImageTypes);
    gimp_procedure_set_sensitivity_mask(procedure, GIMP_PROCEDURE_SENSITIVE_DRAWABLE);
    gimp_procedure_set_menu_label(procedure, kMenuLabel);
    gimp_procedure_add_menu_path(procedure, kMenuPath);
    gimp_procedure_set_documentation(procedure, kProcedureBlurb, kProcedureHelp, name);
    gimp_procedure_set_attribution(procedure, kProcedureAuthor, kProcedureCopyright,
                                   kProcedureDate);
    gimp_procedure_add_string_argument(procedure, kPointsArgument, kPointsNick, kPointsHelp,
                                       kPointsDefault, G_PARAM_READWRITE);
    gimp_procedure_add_string_argument(procedure, kEdgeArgument, kEdgeNick, kEdgeHelp,
                                       kEdgeDefault, G_PARAM_READWRITE);
    return procedure;
}

// The plug-in's texts are English only: no message catalogue to look for.
gboolean NoTranslations(GimpPlugIn *, const gchar *, gchar **, gchar **) { return FALSE; }

void waver_plug_in_class_init(WaverPlugInClass *klass) {
    GimpPlugInClass *plugIn = GIMP_PLUG_IN_CLASS(klass);
    plugIn->query_procedures = QueryProcedures;
    plugIn->create_procedure = CreateProcedure;
    plugIn->set_i18n = NoTranslations;
}

void waver_plug_in_init(WaverPlugIn *) {}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 3 && std::string(argv[1]) == kGuardSwitch)
        return GuardMain(argv[2]);
    return gimp_main(waver_plug_in_get_type(), argc, argv);
}
