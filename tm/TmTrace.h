// The token manager's trace hooks (class "tm"): the text records of a
// byte-range tree, its nodes and a token's list of client nodes.
#pragma once

constexpr unsigned HOOK_BTN = 0x34110001;           // a tree node
constexpr unsigned HOOK_BTN_HOLDERS = 0x34110002;   // more of its read holders
constexpr unsigned HOOK_BT_EMPTY = 0x34110003;      // a tree without nodes
constexpr unsigned HOOK_CL_LIST = 0x34110004;       // a client node list
constexpr unsigned HOOK_CL_NODE = 0x34110005;       // one client node
constexpr unsigned HOOK_CL_SUBTOKEN = 0x34110006;   // one of its sub-token positions
