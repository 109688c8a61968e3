#include "app/run.hpp"

int main() {
  return quorlane::desktop::Run();
}
