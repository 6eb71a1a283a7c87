// Taints (see qrts_nif_taint.h).
#include "drux/nif/qrts_nif_taint.h"

#include <atomic>

#include "drux/mem/qrts_alloc.h"
#include "drux/term/qrts_term_build.h"

struct QrtsTaint {
    QrtsTaint* next;
    Term module;
};

// Newest first. Release on publication so that a reader that sees a node
// also sees its fields; readers load with acquire.
static std::atomic<QrtsTaint*> taint_list{nullptr};

void qrts_add_taint(Term module)
{
    QrtsTaint* head = taint_list.load(std::memory_order_acquire);
    for (QrtsTaint* t = head; t; t = t->next)
        if (t->module == module)
            return;
    QrtsTaint* t = (QrtsTaint*)qrts_try_alloc(QRTS_ALC_T_TAINT_LIST, sizeof(QrtsTaint));
    if (!t)
        return;
    t->next = head;
    t->module = module;
    taint_list.store(t, std::memory_order_release);
}

Term qrts_nif_taints(process* p)
{
    QrtsTaint* head = taint_list.load(std::memory_order_acquire);
    Uint n = 0;
    for (QrtsTaint* t = head; t; t = t->next)
        n++;
    Term* hp = qrts_halloc(p, 2 * n, 0);
    // The list is built from its end, the newest node, so it reads oldest
    // first.
    Term list = NIL;
    for (QrtsTaint* t = head; t; t = t->next) {
        list = CONS(hp, t->module, list);
        hp += 2;
    }
    return list;
}

void qrts_print_nif_taints(QrtsPrintfWriteFn fn, void* arg)
{
    QrtsTaint* head = taint_list.load(std::memory_order_acquire);
    // Oldest first, like system_info(taints). The crash dump calls this and
    // must not allocate, so each node is found by walking from the head.
    Uint n = 0;
    for (QrtsTaint* t = head; t; t = t->next)
        n++;
    const char* sep = "";
    for (Uint i = n; i > 0; i--) {
        QrtsTaint* t = head;
        for (Uint j = 1; j < i; j++)
            t = t->next;
        qrts_cbprintf(fn, arg, "%s%T", sep, t->module);
        sep = ", ";
    }
    qrts_cbprintf(fn, arg, "\n");
}
