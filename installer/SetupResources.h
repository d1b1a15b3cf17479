#pragma once

// RCDATA resource of KZSetupActions.dll: the agent's commented Network.ini.
#define KZSETUP_SAMPLE_NETWORK_INI 201
