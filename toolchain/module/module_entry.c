/*
 * module_entry.c - entry point of a game module.
 *
 * Compiled with the generated sources and build_id.c into the game module.
 * The runtime loads the module, calls zr4_module_init once with its callback
 * table and builds the machine from the returned description.
 */
#include "zr4/recomp.h"

/* The callback table used by the zr4_* calls of the generated code. */
const RecompHostApi* zr4_host = NULL;

static RecompModuleInfo module_info;

ZR4_MODULE_EXPORT const RecompModuleInfo* zr4_module_init(const RecompHostApi* api) {
    /* A table of another interface version cannot serve this code; the
     * runtime reports a null result as a module built for another version. */
    if (api == NULL || api->version != ZR4_HOST_API_VERSION) return NULL;
    zr4_host = api;
    module_info.version = ZR4_MODULE_VERSION;
    module_info.build_id = zr4_module_build_id;
    module_info.segments = zr4_segments;
    module_info.segment_count = zr4_segment_count;
    return &module_info;
}
