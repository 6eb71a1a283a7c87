// Shared libraries through dlopen, dlsym, dlclose and dlerror.
#include "sys/unix/qrts_sys_ddll.h"

#include <dlfcn.h>

#include <cstring>

#include "drux/mem/qrts_alloc.h"

// Loader failures below this code carry a message; -10 - n names message n.
#define DDLL_ERROR_BASE (-10)
// The list of messages starts with room for this many and grows by as many.
#define DDLL_ERRCODES_STEP 10
// The text of a failure the loader gave no message for.
static const char ddll_unspecified[] = "unspecified error";

// The process-wide list of distinct loader messages. Entries are only ever
// appended, and neither the texts nor the array are freed, so a code once
// answered keeps its text for the life of the runtime. Changed without a
// lock: the callers of this module serialise dynamic loading.
static char** ddll_errcodes = nullptr;
static int ddll_num_errcodes = 0;
static int ddll_errcodes_room = 0;

static char* ddll_copy_text(QrtsAlcType type, const char* text)
{
    size_t size = strlen(text) + 1;
    char* copy = static_cast<char*>(qrts_alloc(type, size));
    memcpy(copy, text, size);
    return copy;
}

// Records a loader message and answers its error code: in the holder when
// there is one, else in the list, where an equal message already there is
// used again.
static int ddll_record_error(const char* message, char** holder)
{
    if (holder) {
        qrts_sys_ddll_free_error(holder);
        *holder = ddll_copy_text(QRTS_ALC_T_DDLL_TMP_BUF, message);
        return DDLL_ERROR_BASE;
    }
    for (int i = 0; i < ddll_num_errcodes; i++) {
        if (strcmp(ddll_errcodes[i], message) == 0)
            return DDLL_ERROR_BASE - i;
    }
    if (ddll_num_errcodes == ddll_errcodes_room) {
        ddll_errcodes_room += DDLL_ERRCODES_STEP;
        ddll_errcodes = static_cast<char**>(qrts_realloc(QRTS_ALC_T_DDLL_ERRCODES, ddll_errcodes,
                                                         ddll_errcodes_room * sizeof(char*)));
    }
    ddll_errcodes[ddll_num_errcodes] = ddll_copy_text(QRTS_ALC_T_DDLL_ERRCODES, message);
    return DDLL_ERROR_BASE - ddll_num_errcodes++;
}

// The loader's message for the call that just failed. The loader keeps it
// per thread; every call here clears it before the call it reports on.
static const char* ddll_loader_message(void)
{
    const char* message = dlerror();
    return message ? message : ddll_unspecified;
}

void qmb_sys_ddll_init(void)
{
}

int qrts_sys_ddll_open(const char* path, void** handle, char** holder)
{
    static const char suffix[] = ".so";
    size_t length = strlen(path);
    char* full = static_cast<char*>(qrts_alloc(QRTS_ALC_T_DDLL_TMP_BUF, length + sizeof(suffix)));
    memcpy(full, path, length);
    memcpy(full + length, suffix, sizeof(suffix));
    int result = qrts_sys_ddll_open_noext(full, handle, holder);
    qrts_free(QRTS_ALC_T_DDLL_TMP_BUF, full);
    return result;
}

int qrts_sys_ddll_open_noext(const char* path, void** handle, char** holder)
{
    dlerror();
    void* library = dlopen(path, RTLD_NOW);
    *handle = library;
    if (library)
        return 0;
    const char* message = ddll_loader_message();
    if (!holder) {
        // A message kept in the list drops the path it starts with, so that
        // failures of one kind on different files share one code.
        size_t length = strlen(path);
        if (strncmp(message, path, length) == 0) {
            const char* rest = message + length;
            while (*rest == ' ' || *rest == ':')
                rest++;
            if (*rest)
                message = rest;
        }
    }
    return ddll_record_error(message, holder);
}

int qrts_sys_ddll_sym2(void* handle, const char* name, void** address, char** holder)
{
    dlerror();
    void* found = dlsym(handle, name);
    // A null address is a valid answer; only the loader's message tells a
    // missing symbol.
    if (const char* message = dlerror())
        return ddll_record_error(message, holder);
    *address = found;
    return 0;
}

int qrts_sys_ddll_vsym2(void* handle, const char* name, const char* version, void** address,
                        char** holder)
{
    return QRTS_DDLL_ERROR_NO_VSYM;
}

// Looks the entry function up by its name and, failing that, by the name
// with a leading underscore; a failure answers the second lookup's error.
static int ddll_load_init(void* handle, const char* name, const char* underscored, void** function,
                          char** holder)
{
    if (qrts_sys_ddll_sym2(handle, name, function, holder) == 0)
        return 0;
    return qrts_sys_ddll_sym2(handle, underscored, function, holder);
}

int qrts_sys_ddll_load_driver_init(void* handle, void** function)
{
    return ddll_load_init(handle, "driver_init", "_driver_init", function, nullptr);
}

int qrts_sys_ddll_load_nif_init(void* handle, void** function, char** holder)
{
    return ddll_load_init(handle, "nif_init", "_nif_init", function, holder);
}

QmbDrvEntry* qrts_sys_ddll_call_init(void* function)
{
    return reinterpret_cast<QmbDrvEntry* (*)(void)>(function)();
}

QmbNifEntry* qrts_sys_ddll_call_nif_init(void* function)
{
    return reinterpret_cast<QmbNifEntry* (*)(void)>(function)();
}

int qrts_sys_ddll_close2(void* handle, char** holder)
{
    dlerror();
    if (dlclose(handle) == 0)
        return 0;
    if (const char* message = dlerror())
        return ddll_record_error(message, holder);
    ddll_record_error(ddll_unspecified, holder);
    return QRTS_DDLL_ERROR_CLOSE;
}

const char* qrts_sys_ddll_error(int code)
{
    if (code > DDLL_ERROR_BASE)
        return "Unspecified error";
    int n = DDLL_ERROR_BASE - code;
    if (n >= ddll_num_errcodes)
        return "Unknown dlload error";
    return ddll_errcodes[n];
}

void qrts_sys_ddll_free_error(char** holder)
{
    if (*holder) {
        qrts_free(QRTS_ALC_T_DDLL_TMP_BUF, *holder);
        *holder = nullptr;
    }
}
