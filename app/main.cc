// Entry point for now: finds the configuration, loads and checks it, resolves
// the wallet id and reports the outcome.

#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>

#include "app/config.h"

namespace {

// argv[1], else QEL_STORAGE_CONFIG when set and not empty, else the default.
std::string config_path(int argc, char** argv) {
  if (argc > 1) return argv[1];
  const char* env = std::getenv("QEL_STORAGE_CONFIG");
  if (env != nullptr && env[0] != '\0') return env;
  return "config/qel-storage.conf";
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::string path = config_path(argc, argv);
    std::cout << "Загрузка конфигурации: " << path << std::endl;
    qel::Config config = qel::load_config(path);
    config.wallet.wallet_id =
        qel::resolve_wallet_id(config.wallet.wallet_id, config.storage.data_dir);
    std::cout << "Конфигурация корректна: " << path << std::endl;
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "Фатальная ошибка: " << e.what() << std::endl;
    return 1;
  }
}
