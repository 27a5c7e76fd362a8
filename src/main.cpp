#include "example/example_driver.h"

int main(int argc, char** argv) {
  auto settings = sdk::driver::LoadSettings(argc, argv);
  auto app = sdk::driver::NewApp(settings);
  example::ExampleDriver driver;
  app->Start(driver);
  return 0;
}
