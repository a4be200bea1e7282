// The "#!" format: a text file naming its interpreter on the first line. The interpreter runs
// with the script's path in place of its first argument.
#include <tavek/binfmt.h>
#include <tavek/errno.h>
#include <tavek/init.h>
#include <tavek/kernel.h>
#include <tavek/string.h>

// Rewrites the argument list and starts the search for a format again with the interpreter as the
// program. load_script cuts the first line apart inside bp_buf, pushes the new leading arguments,
// and then swaps bp_file.
constinit binfmt script_format = {
    .next = nullptr,
    .owner = nullptr,
    .load_binary = load_script,
    .load_shlib = nullptr,
    .core_dump = nullptr,
    .min_coredump = 0,
};

namespace {

bool blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

extern "C" int load_script(binprm* bprm, exception_frame* regs) {
    char* buf = bprm->bp_buf;
    // The flag stops a script from being the interpreter of another script.
    if (buf[0] != '#' || buf[1] != '!' || bprm->bp_is_script) return -ENOEXEC;
    bprm->bp_is_script = 1;
    binprm_release_file(bprm);

    buf[BINPRM_BUF_SIZE - 1] = 0;
    char* cp = strchr(buf, '\n');
    if (!cp) cp = buf + BINPRM_BUF_SIZE - 1;
    *cp = 0;
    while (cp > buf && blank(cp[-1])) *--cp = 0;

    for (cp = buf + 2; blank(*cp); ++cp) {}
    if (!*cp) return -ENOEXEC;
    char* name = cp;
    while (*cp && !blank(*cp)) ++cp;
    while (blank(*cp)) *cp++ = 0;
    // All the text after the name is one argument: "-e -x" is not split.
    char* arg = *cp ? cp : nullptr;

    // Strings are pushed last to first. "#!/bin/sh -e" in /tmp/x, run with a, gives /bin/sh, -e,
    // /tmp/x, a.
    remove_arg_zero(bprm);
    char* script = const_cast<char*>(bprm->bp_filename);
    int error = copy_strings_kernel(1, &script, bprm);
    if (error < 0) return error;
    bprm->bp_argc++;
    if (arg) {
        if ((error = copy_strings_kernel(1, &arg, bprm)) < 0) return error;
        bprm->bp_argc++;
    }
    if ((error = copy_strings_kernel(1, &name, bprm)) < 0) return error;
    bprm->bp_argc++;

    file* interpreter = open_exec(name);
    if (IS_ERR(interpreter)) return int(PTR_ERR(interpreter));
    bprm->bp_file = interpreter;
    // Refills bp_buf from the interpreter, so name and arg, which point into it, must not be used
    // after this.
    if ((error = prepare_binprm(bprm)) < 0) return error;
    return search_binary_handler(bprm, regs);
}

extern "C" int __init script_format_boot_init() { return register_binfmt(&script_format); }
