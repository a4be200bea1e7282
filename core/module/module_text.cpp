// The text of /proc/modules: one line per module, newest first.
#include "module_internal.h"
#include <tavek/kernel.h>
#include <tavek/string.h>
#include <tavek/stdarg.h>

namespace {

constexpr int TEXT_LIMIT = 4096;

// Adds pieces while they fit; the first that does not ends the text.
struct page_text {
    char* page;
    int length = 0;
    bool full = false;

    void add(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
        if (full) return;
        va_list args;
        va_start(args, fmt);
        int room = TEXT_LIMIT - length;
        int n = vsnprintf(page + length, room, fmt, args);
        va_end(args);
        if (n >= room) {
            page[length] = 0;
            full = true;
            return;
        }
        length += n;
    }
};

const char* state_word(const loaded_module* m) {
    if (m->flags & MODULE_DELETED) return " (deleted)";
    if (m->flags & MODULE_RUNNING) return "";
    if (m->flags & MODULE_INITIALIZING) return " (initializing)";
    return " (uninitialized)";
}

}  // namespace

extern "C" int module_list_text(char* page) {
    page_text text{page};
    for (loaded_module* m = loaded_modules; m != &kernel_image_module && !text.full; m = m->next) {
        text.add("%-20s%8lu", m->name, m->size);
        if (m->flags & MODULE_RUNNING) {
            long use = module_has_field(m, 72) && m->can_unload ? -1 : m->use_count;
            text.add("%4ld", use);
        }
        text.add("%s", state_word(m));
        if ((m->flags & (MODULE_RUNNING | MODULE_DELETED)) == MODULE_RUNNING) {
            if (m->flags & MODULE_AUTOCLEAN) text.add(" (autoclean)");
            if (!(m->flags & MODULE_USED_ONCE)) text.add(" (unused)");
        }
        if (m->referrers) {
            text.add(" [");
            for (module_dep_link* link = m->referrers; link; link = link->next_user)
                text.add(link == m->referrers ? "%s" : " %s", link->user->name);
            text.add("]");
        }
        text.add("\n");
    }
    return text.length;
}
