/* A QEMU TCG plugin that counts the guest program's own instructions, one by
 * one as they execute, and its system calls; at exit it writes
 * "instructions N\nsyscalls N\n" to the file that outfile= names. */
#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#include <qemu-plugin.h>

QEMU_PLUGIN_EXPORT int qemu_plugin_version = QEMU_PLUGIN_VERSION;

static uint64_t instructions;
static uint64_t syscalls;
static char outfile[4096];

static void on_translation(qemu_plugin_id_t id, struct qemu_plugin_tb* tb) {
  (void)id;
  const size_t n = qemu_plugin_tb_n_insns(tb);
  for (size_t i = 0; i < n; ++i) {
    qemu_plugin_register_vcpu_insn_exec_inline(qemu_plugin_tb_get_insn(tb, i),
                                               QEMU_PLUGIN_INLINE_ADD_U64, &instructions, 1);
  }
}

static void on_syscall(qemu_plugin_id_t id, unsigned int vcpu, int64_t number, uint64_t a1,
                       uint64_t a2, uint64_t a3, uint64_t a4, uint64_t a5, uint64_t a6,
                       uint64_t a7, uint64_t a8) {
  (void)id, (void)vcpu, (void)number, (void)a1, (void)a2, (void)a3, (void)a4, (void)a5, (void)a6,
      (void)a7, (void)a8;
  ++syscalls; /* one thread: no race */
}

static void on_exit_(qemu_plugin_id_t id, void* data) {
  (void)id, (void)data;
  FILE* f = fopen(outfile, "w");
  if (f != NULL) {
    fprintf(f, "instructions %" PRIu64 "\nsyscalls %" PRIu64 "\n", instructions, syscalls);
    fclose(f);
  }
}

QEMU_PLUGIN_EXPORT int qemu_plugin_install(qemu_plugin_id_t id, const qemu_info_t* info, int argc,
                                           char** argv) {
  (void)info;
  for (int i = 0; i < argc; ++i) {
    if (strncmp(argv[i], "outfile=", 8) == 0) {
      snprintf(outfile, sizeof outfile, "%s", argv[i] + 8);
    }
  }
  if (outfile[0] == '\0') {
    fprintf(stderr, "count: give outfile=PATH\n");
    return -1;
  }
  qemu_plugin_register_vcpu_tb_trans_cb(id, on_translation);
  qemu_plugin_register_vcpu_syscall_cb(id, on_syscall);
  qemu_plugin_register_atexit_cb(id, on_exit_, NULL);
  return 0;
}
