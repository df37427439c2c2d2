/* Preloaded into the stub by scripts/bench.sh to measure the peak resident
 * set of the stub process itself. GNU time's %M can't tell it apart: the
 * figure it reports covers the children that the stub waits for too (the
 * shell, the decompressor and tar of the extraction pipeline).
 *
 * At start it takes the output file from BENCH_PEAK_RSS_OUT and removes both
 * variables from the environment, so the pipeline's processes run without
 * it; at exit it appends the process's VmHWM (kB) to that file. */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static char out_path[4096];

__attribute__((constructor)) static void peak_rss_init(void) {
  const char* out = getenv("BENCH_PEAK_RSS_OUT");
  if (out != NULL && strlen(out) < sizeof out_path) strcpy(out_path, out);
  unsetenv("BENCH_PEAK_RSS_OUT");
  unsetenv("LD_PRELOAD");
}

__attribute__((destructor)) static void peak_rss_report(void) {
  if (out_path[0] == '\0') return;
  FILE* status = fopen("/proc/self/status", "r");
  if (status == NULL) return;
  char line[256];
  long kb = -1;
  while (fgets(line, sizeof line, status) != NULL) {
    if (sscanf(line, "VmHWM: %ld kB", &kb) == 1) break;
  }
  fclose(status);
  if (kb < 0) return;
  int fd = open(out_path, O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd < 0) return;
  char text[64];
  int n = snprintf(text, sizeof text, "%ld\n", kb);
  if (n > 0) (void)!write(fd, text, (size_t)n);
  close(fd);
}
