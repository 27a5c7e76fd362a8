#pragma once
// The executor of the running engine (the shared runtime's before Run): where plugins start
// their own tasks.
#include <boost/asio/any_io_executor.hpp>

namespace engine {

boost::asio::any_io_executor Executor();

}  // namespace engine
