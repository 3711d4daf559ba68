#include <cstring>

#include "app/invoke/invoke_client.hpp"
#include "app/startup/run.hpp"

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "invoke") == 0) return tarsk::app::invoke_main(argc, argv);
  tarsk::app::run(argc, argv);
}
