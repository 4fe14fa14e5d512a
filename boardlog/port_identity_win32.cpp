// Windows: the COM name among the present ports, then Configuration
// Manager's texts for the port's device node and its parents, read into
// the chain that windows_device_tree.h makes the identity of. Only the
// device tree and the registry are read: the port is never opened.
#include "port_identity.h"
#include "text_case.h"
#include "windows_device_tree.h"

// windows.h comes before the headers that build on it, initguid.h before
// the ones whose keys and GUIDs this file defines.
// clang-format off
#include <windows.h>
#include <cfgmgr32.h>
#include <devpropdef.h>
#include <initguid.h>
#include <devguid.h>
#include <devpkey.h>
#include <setupapi.h>
// clang-format on

#include <cstring>

namespace boardlog {

namespace {

// A port's device node lies a few levels below its USB device at most
// (port, FTDIBUS or interface, device); hubs and controllers lie above.
const int MOST_PARENTS = 8;
const ULONG TEXT_SIZE = 1024;

// "\\.\COM3" and "com3" are COM3.
std::string com_name(const std::string &port) {
    const std::string prefix = "\\\\.\\";
    return upper(port.compare(0, prefix.size(), prefix) == 0 ? port.substr(prefix.size()) : port);
}

std::string port_name_of(HDEVINFO set, SP_DEVINFO_DATA &device) {
    HKEY key = SetupDiOpenDevRegKey(set, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
    if (key == INVALID_HANDLE_VALUE) {
        return "";
    }
    char name[64] = {};
    DWORD type = 0;
    DWORD size = sizeof name - 1;
    LONG result =
        RegQueryValueExA(key, "PortName", nullptr, &type, reinterpret_cast<BYTE *>(name), &size);
    RegCloseKey(key);
    return result == ERROR_SUCCESS && type == REG_SZ ? std::string(name) : std::string();
}

// The port's device node, or 0 when no present port has the name.
DEVINST port_device(const std::string &port) {
    HDEVINFO set = SetupDiGetClassDevsA(&GUID_DEVCLASS_PORTS, nullptr, nullptr, DIGCF_PRESENT);
    if (set == INVALID_HANDLE_VALUE) {
        return 0;
    }
    DEVINST found = 0;
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    for (DWORD i = 0; found == 0 && SetupDiEnumDeviceInfo(set, i, &device); i++) {
        if (upper(port_name_of(set, device)) == port) {
            found = device.DevInst;
        }
    }
    SetupDiDestroyDeviceInfoList(set);
    return found;
}

// A registry property's text; for a REG_MULTI_SZ, its strings.
std::vector<std::string> property_texts(DEVINST node, ULONG property) {
    char buffer[TEXT_SIZE] = {};
    ULONG size = sizeof buffer - 2;
    ULONG type = 0;
    if (CM_Get_DevNode_Registry_PropertyA(node, property, &type, buffer, &size, 0) != CR_SUCCESS) {
        return {};
    }
    std::vector<std::string> texts;
    for (const char *text = buffer; *text != '\0' && text < buffer + size;
         text += strlen(text) + 1) {
        texts.emplace_back(text);
        if (type != REG_MULTI_SZ) {
            break;
        }
    }
    return texts;
}

// The device's own product string, in the console's code page.
std::string bus_reported_description(DEVINST node) {
    WCHAR text[TEXT_SIZE / 2] = {};
    ULONG size = sizeof text - sizeof(WCHAR);
    DEVPROPTYPE type = 0;
    if (CM_Get_DevNode_PropertyW(node, &DEVPKEY_Device_BusReportedDeviceDesc, &type,
                                 reinterpret_cast<BYTE *>(text), &size, 0) != CR_SUCCESS ||
        type != DEVPROP_TYPE_STRING) {
        return "";
    }
    char narrow[TEXT_SIZE] = {};
    int length = WideCharToMultiByte(CP_ACP, 0, text, -1, narrow, sizeof narrow, nullptr, nullptr);
    return length > 0 ? std::string(narrow) : std::string();
}

DeviceNode node_texts(DEVINST node) {
    DeviceNode texts;
    char instance_id[MAX_DEVICE_ID_LEN + 1] = {};
    if (CM_Get_Device_IDA(node, instance_id, sizeof instance_id - 1, 0) == CR_SUCCESS) {
        texts.instance_id = instance_id;
    }
    texts.location_paths = property_texts(node, CM_DRP_LOCATION_PATHS);
    std::vector<std::string> information = property_texts(node, CM_DRP_LOCATION_INFORMATION);
    if (!information.empty()) {
        texts.location_information = information[0];
    }
    texts.bus_reported_description = bus_reported_description(node);
    return texts;
}

} // namespace

PortIdentity look_up_port_identity(const std::string &port) {
    if (port.empty()) {
        return {};
    }
    DEVINST node = port_device(com_name(port));
    std::vector<DeviceNode> chain;
    for (int level = 0; node != 0 && level <= MOST_PARENTS; level++) {
        chain.push_back(node_texts(node));
        DEVINST parent = 0;
        if (CM_Get_Parent(&parent, node, 0) != CR_SUCCESS) {
            break;
        }
        node = parent;
    }
    return identity_from_device_chain(chain);
}

} // namespace boardlog
