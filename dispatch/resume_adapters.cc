/*
 * Defines the module name that the header's member templates log under.
 */
#include "dispatch/resume_adapters.h"

const std::string g_CommunicationLayerModule = "CommunicationLayer";
