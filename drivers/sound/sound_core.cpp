// The sound major's minor registry: sixteen chains by the kind of device in a minor's low
// four bits, each kept in ascending minor order, and the open that dispatches to the driver.
#include <tavek/sound.h>
#include <tavek/chrdev.h>
#include <tavek/errno.h>
#include <tavek/export.h>
#include <tavek/file_table.h>
#include <tavek/initcalls.h>
#include <tavek/inode.h>
#include <tavek/kernel.h>
#include <tavek/kmod.h>
#include <tavek/module.h>
#include <tavek/slab.h>
#include <tavek/mm.h>
#include <asm/semaphore.h>

namespace {

// A node of one chain. The minors in a chain have the same low four bits, equal to the chain's
// index, so neighbours differ by at least 16.
struct sound_minor_entry {
    int minor;
    const file_operations* fops;
    sound_minor_entry* next;
    void* de;
};

constinit sound_minor_entry* sound_chains[16] = {};
constinit semaphore sound_sem = SEMAPHORE_INIT(sound_sem, 1);
constexpr int last_minor = 255;

const char* const special_names[] = {
    "mixer", "sequencer", "midi00", "dsp", "audio", "unknown5", "unknown6", "unknown7",
    "sequencer2", "dmmidi", "dmfm", "unknown11", "adsp", "amidi", "admmidi",
};

// False only when the owning module can no longer be held, as while it is being unloaded; a
// missing table or one without an owner needs no count.
bool fops_hold(const file_operations* ops) { return !ops || !ops->owner || try_inc_mod_count(ops->owner); }
void fops_drop(const file_operations* ops) {
    if (ops && ops->owner) module_ref_drop(ops->owner);
}

// Finds the place for entry and links it in; the caller holds sound_sem. A negative index takes
// the lowest free minor from low in steps of 16: with low 3 and minors 3, 19 and 51 present, n
// goes 3, 19, 35 and stops before 51, so 35 is given out. top bounds this search only, not a given
// index.
int sound_minor_insert(sound_minor_entry* entry, sound_minor_entry** list, const file_operations* fops, int index,
                       int low, int top) {
    int n;
    if (index < 0) {
        n = low;
        while (*list && (*list)->minor < n) list = &(*list)->next;
        while (n < top) {
            if (!*list || (*list)->minor > n) break;
            list = &(*list)->next;
            n += 16;
        }
        if (n >= top) return -ENOENT;
    } else {
        // A unit past the last minor of the major could never be opened.
        if (index > (last_minor - low) / 16) return -EINVAL;
        n = low + 16 * index;
        while (*list) {
            if ((*list)->minor > n) break;
            if ((*list)->minor == n) return -EBUSY;
            list = &(*list)->next;
        }
    }
    entry->minor = n;
    entry->fops = fops;
    entry->de = nullptr;
    entry->next = *list;
    *list = entry;
    return n;
}

// Unlinks through the address of the link, so the first entry needs no case of its own, and frees
// after the semaphore is released, when no lookup can reach the entry any more.
void sound_minor_remove(sound_minor_entry** list, int minor) {
    sound_minor_entry* p = nullptr;
    {
        semaphore_guard held(&sound_sem);
        for (; *list; list = &(*list)->next)
            if ((*list)->minor == minor) {
                p = *list;
                *list = p->next;
                break;
            }
    }
    if (p) {
        kfree(p);
        return;
    }
    printk("<3>Sound device %d went missing!\n", minor);
}

// The ascending order lets the search stop at the first larger minor. The caller holds sound_sem.
sound_minor_entry* sound_minor_lookup(sound_minor_entry* s, int minor) {
    while (s && s->minor <= minor) {
        if (s->minor == minor) return s;
        s = s->next;
    }
    return nullptr;
}

// Returns the minor or a negative error. The minor, not the index, is what the unregister
// functions take: a second dsp gets 19, and 19 goes to unregister_sound_dsp.
int sound_register_unit(int chain, const file_operations* fops, int index, int low, int top, const char* name) {
    auto* s = static_cast<sound_minor_entry*>(kmalloc(sizeof(sound_minor_entry), gfp_kernel));
    if (!s) return -ENOMEM;
    int r;
    {
        semaphore_guard held(&sound_sem);
        r = sound_minor_insert(s, &sound_chains[chain], fops, index, low, top);
    }
    // A refused entry was never linked, so it is freed here.
    if (r < 0) {
        kfree(s);
        return r;
    }
    // The device file's name: nothing in this system makes the file.
    char device_name[16];
    if (r == low) snprintf(device_name, sizeof device_name, "%s", name);
    else snprintf(device_name, sizeof device_name, "%s%d", name, (r - low) / 16);
    return r;
}

// The driver of `minor` with a reference on its module, or null.
const file_operations* sound_driver_of(int chain, int minor) {
    // The module is held before the semaphore is released; otherwise the driver could unregister
    // and go away between the lookup and the use of its table.
    semaphore_guard held(&sound_sem);
    sound_minor_entry* s = sound_minor_lookup(sound_chains[chain], minor);
    const file_operations* ops = s && fops_hold(s->fops) ? s->fops : nullptr;
    return ops;
}

constexpr file_operations soundcore_fops = {.open = sound_core_open};

}  // namespace

extern "C" {

int register_sound_special(const file_operations* fops, int unit) {
    if (unit < 0 || unit > last_minor) return -EINVAL;
    const char* name = unsigned(unit) < sizeof special_names / sizeof special_names[0] ? special_names[unit] : "unknown";
    // A range of one minor makes the search all or nothing: when unit is taken, n moves on to unit
    // + 16, past top, and the result is -ENOENT.
    return sound_register_unit(unit & 15, fops, -1, unit, unit + 1, name);
}

int register_sound_mixer(const file_operations* fops, int index) {
    return sound_register_unit(0, fops, index, 0, 128, "mixer");
}
int register_sound_midi(const file_operations* fops, int index) {
    return sound_register_unit(2, fops, index, 2, 130, "midi");
}
int register_sound_dsp(const file_operations* fops, int index) {
    return sound_register_unit(3, fops, index, 3, 131, "dsp");
}
int register_sound_synth(const file_operations* fops, int index) {
    return sound_register_unit(9, fops, index, 9, 137, "synth");
}

void unregister_sound_special(int unit) { sound_minor_remove(&sound_chains[unit & 15], unit); }
void unregister_sound_mixer(int minor) { sound_minor_remove(&sound_chains[0], minor); }
void unregister_sound_midi(int minor) { sound_minor_remove(&sound_chains[2], minor); }
void unregister_sound_dsp(int minor) { sound_minor_remove(&sound_chains[3], minor); }
void unregister_sound_synth(int minor) { sound_minor_remove(&sound_chains[9], minor); }

int sound_core_open(inode* node, file* f) {
    int minor = int(node->i_rdev & 0xff);
    int chain = minor & 15;
    // Audio and its sibling are the DSP driver's.
    if (chain == 4 || chain == 5) {
        // Minor 0x14 becomes 0x13, so the lookup finds the entry registered as dsp unit 1.
        chain = 3;
        minor = (minor & 0xf0) | 3;
    }
    const file_operations* ops = sound_driver_of(chain, minor);
    if (!ops) {
        // Asks for the slot's module and then the service's, for instance sound-slot-1 and
        // sound-service-1-3, and looks once more whatever the requests returned.
        char mod[32];
        snprintf(mod, sizeof mod, "sound-slot-%i", minor >> 4);
        request_module(mod);
        snprintf(mod, sizeof mod, "sound-service-%i-%i", minor >> 4, chain);
        request_module(mod);
        ops = sound_driver_of(chain, minor);
    }
    if (!ops) return -ENODEV;
    const file_operations* old = f->f_ops;
    // The driver's table is in place before its open runs, so that open may itself replace f_ops.
    f->f_ops = ops;
    int err = 0;
    if (ops->open) {
        err = ops->open(node, f);
        if (err) {
            // The file goes back to its old table. The extra hold on old balances the drop below,
            // which on success gives up the reference to the table the file no longer uses.
            fops_drop(ops);
            fops_hold(old);
            f->f_ops = old;
        }
    }
    fops_drop(old);
    return err;
}

int sound_boot_init() {
    // Any failure to get the major is reported as -EBUSY.
    if (register_chrdev(SOUND_MAJOR, "sound", &soundcore_fops) < 0) {
        printk("<3>soundcore: sound device already in use.\n");
        return -EBUSY;
    }
    return 0;
}

void sound_core_exit() { unregister_chrdev(SOUND_MAJOR, "sound"); }

}  // extern "C"

EXPORT_SYMBOL(register_sound_special);
EXPORT_SYMBOL(register_sound_mixer);
EXPORT_SYMBOL(register_sound_midi);
EXPORT_SYMBOL(register_sound_dsp);
EXPORT_SYMBOL(register_sound_synth);
EXPORT_SYMBOL(unregister_sound_special);
EXPORT_SYMBOL(unregister_sound_mixer);
EXPORT_SYMBOL(unregister_sound_midi);
EXPORT_SYMBOL(unregister_sound_dsp);
EXPORT_SYMBOL(unregister_sound_synth);
