#include "domain/alpha/owner.h"
#include "domain/beta/public/interfaces.h"
#include "domain/beta/owner.h"
#include "platform/disk/disk.h"
