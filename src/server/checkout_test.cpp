#include "server/server_fixture.hpp"
