// sdk-example-driver: the example driver on the SDK's application frame, for the process tests.
#include "sdk/driver/example/example_driver.h"

int main(int argc, char** argv) {
  auto settings = sdk::driver::LoadSettings(argc, argv);
  auto app = sdk::driver::NewApp(settings);
  example::ExampleDriver driver;
  app->Start(driver);
  return 0;
}
