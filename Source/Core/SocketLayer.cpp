/*
 * Thin wrappers that turn socket handles and platform address queries into SystemAddress values or
 * dotted text. The lookups that can fail set their output to an empty text or an unassigned
 * address before they query anything.
 */
#include "SocketLayer.h"

#include "KelvorSocket2.h"
#include "KelPlatform.h"

#include <cstring>

namespace Kelvor {

void SocketLayer::GetMyIP(SystemAddress addresses[10]) { KelvorSocket2::GetMyIP(addresses); }

bool SocketLayer::GetFirstBindableIP(char ip[65], int ipProto) {
    ip[0] = 0;
    if (ipProto != 0 && ipProto != 2) return false; // only IPv4 exists
    SystemAddress addresses[10];
    GetMyIP(addresses);
    // An ip of 0 in the first slot is taken as no address at all; the caller then keeps the empty
    // text set above.
    if (addresses[0].address.ip == 0) return false;
    addresses[0].ToString(false, ip);
    return true;
}

void SocketLayer::GetSystemAddress(intptr_t socket, SystemAddress *systemAddressOut) {
    Platform::IPv4Endpoint local;
    *systemAddressOut = UNASSIGNED_SYSTEM_ADDRESS;
    if (!Platform::SocketLocalEndpoint(socket, &local)) return;
    systemAddressOut->address.ip = local.address;
    systemAddressOut->SetPortNetworkOrder(local.port);
}

unsigned short SocketLayer::GetLocalPort(intptr_t socket) {
    SystemAddress address;
    GetSystemAddress(socket, &address);
    // After a failed lookup this is the port of UNASSIGNED_SYSTEM_ADDRESS, not a separate error
    // code.
    return address.GetPort();
}

void SocketLayer::SetSocketOptions(intptr_t socket, bool blockingSocket, bool setBroadcast) {
    Platform::SocketSetBufferSizes(socket, 262144, 16384);
    Platform::SocketSetLingerOff(socket);
    Platform::SocketSetNonBlocking(socket, !blockingSocket);
    // Broadcast is only switched on here: passing false leaves the socket's current setting alone.
    if (setBroadcast) Platform::SocketSetBroadcast(socket, true);
}

void SocketLayer::GetSubNetForSocketAndIp(intptr_t, const char *ip, char subnetMask[65]) {
    subnetMask[0] = 0;
    SystemAddress address;
    if (ip == nullptr || !address.FromStringExplicitPort(ip, 0)) return;
    uint32_t mask = 0;
    if (!Platform::InterfaceNetmask(address.address.ip, &mask)) return;
    SystemAddress maskAddress;
    maskAddress.address.ip = mask;
    maskAddress.ToString(false, subnetMask);
}

} // namespace Kelvor
