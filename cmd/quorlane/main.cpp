#include <cstdio>
#include <string_view>

int main(int argc, char** argv) {
  if (argc >= 2 && std::string_view(argv[1]) == "version") {
    std::puts("quorlane dev");
    return 0;
  }
  std::fputs("usage: quorlane <command>\n", stderr);
  return 1;
}
