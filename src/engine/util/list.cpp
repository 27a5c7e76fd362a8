/*
 * Defines the error that inserting an already linked item returns.
 */
#include "engine/util/list.h"

namespace engine::util {

const Error ErrItemAlreadyInList("item already in list");

}  // namespace engine::util
