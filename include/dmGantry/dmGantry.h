// Everything a client of the device library includes.
#ifndef DMGANTRY_DMGANTRY_H
#define DMGANTRY_DMGANTRY_H

#include "dmGantry/ContractErrors.h"
#include "dmGantry/Device.h"
#include "dmGantry/DeviceManager.h"
#include "dmGantry/DeviceTransfer.h"
#include "dmGantry/Waypoint.h"

#endif
