/* The image store checker's interface for the layer benchmarks, where the
 * real one is not built: `check [--allow-block-devices] <images_path> <name>`
 * prints "ok\t<path>\t<dev>\t<ino>\t<size>\t<mtime_ns>" (exit 0) for a
 * regular file <name>.img whose name keeps the image-name rule, else
 * "refused\t<reason>" (exit 1). A compiled stand-in, so that a prepare is
 * not timed with an interpreter's start-up. */
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

static int nameOk(const char* n) {
  size_t len = strlen(n);
  if (len < 1 || len > 128) return 0;
  for (size_t i = 0; i < len; ++i) {
    char c = n[i];
    int alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && (i == 0 || (c != '.' && c != '-'))) return 0;
  }
  return 1;
}

int main(int argc, char** argv) {
  int a = 2;
  if (argc > 2 && strcmp(argv[2], "--allow-block-devices") == 0) a = 3;
  if (argc != a + 2 || strcmp(argv[1], "check") != 0) return 2;
  const char* name = argv[a + 1];
  if (!nameOk(name)) { puts("refused\tthe name breaks the image-name rule"); return 1; }
  char path[PATH_MAX], real[PATH_MAX];
  snprintf(path, sizeof path, "%s/%s.img", argv[a], name);
  struct stat st;
  if (realpath(path, real) == NULL || stat(real, &st) != 0) { puts("refused\tno such image"); return 1; }
  if (!S_ISREG(st.st_mode)) { puts("refused\tnot a regular file"); return 1; }
  printf("ok\t%s\t%llu\t%llu\t%lld\t%lld\n", real, (unsigned long long)st.st_dev,
         (unsigned long long)st.st_ino, (long long)st.st_size,
         (long long)st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec);
  return 0;
}
