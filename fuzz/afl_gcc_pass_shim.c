/* Loads AFL++'s GCC instrumentation pass into a GCC that differs from the
 * one the pass was built for only in its build details.
 *
 * A GCC plugin refuses to load unless the compiler's version record matches
 * the one it was built against field by field, the whole configure line
 * included. Debian's afl++ pass was built against gcc-12 12.2.0-14 and the
 * security update 12.2.0-14+deb12u1 changed only the package version inside
 * that line (same release, same date stamp, same plugin interface), so the
 * pass aborts at load. scripts/fuzz compiles this shim, under the pass's
 * name, into a folder that AFL_PATH points to, only when the installed pass
 * refuses the compiler. The shim hands the real pass the compiler's version
 * record with the configure line the pass expects (read out of the pass by
 * scripts/fuzz, AFL_PASS_CONFIGURATION); release, date stamp, phase and
 * revision still have to match, so a real mismatch is still refused.
 */
#include <dlfcn.h>
#include <stdio.h>

#include "afl_pass_configuration.h" /* AFL_PASS_PATH, AFL_PASS_CONFIGURATION */

struct plugin_gcc_version {
  const char *basever;
  const char *datestamp;
  const char *devphase;
  const char *revision;
  const char *configuration_arguments;
};

typedef int (*plugin_init_fn)(void *info, struct plugin_gcc_version *version);

int plugin_is_GPL_compatible;

int plugin_init(void *info, struct plugin_gcc_version *version) {
  void *pass = dlopen(AFL_PASS_PATH, RTLD_NOW | RTLD_GLOBAL);
  if (!pass) {
    fprintf(stderr, "afl pass shim: %s\n", dlerror());
    return 1;
  }
  plugin_init_fn init = (plugin_init_fn)dlsym(pass, "plugin_init");
  if (!init) {
    fprintf(stderr, "afl pass shim: no plugin_init in %s\n", AFL_PASS_PATH);
    return 1;
  }
  struct plugin_gcc_version expected = *version;
  expected.configuration_arguments = AFL_PASS_CONFIGURATION;
  return init(info, &expected);
}
