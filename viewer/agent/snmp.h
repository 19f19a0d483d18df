#pragma once
// The calling form of the MIB-II extension agent: variable bindings, object
// identifiers and values, and the small utility functions that copy and release
// them. The agent module and its callers live in one process and share the C
// allocator, so whatever one side allocates with malloc the other frees with free.
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace kv {

// Value types (ASN.1 tags as the agent speaks them).
inline constexpr uint8_t ASN_INTEGER = 0x02;
inline constexpr uint8_t ASN_OCTETSTRING = 0x04;
inline constexpr uint8_t ASN_NULL = 0x05;
inline constexpr uint8_t ASN_OBJECTIDENTIFIER = 0x06;
inline constexpr uint8_t ASN_IPADDRESS = 0x40;
inline constexpr uint8_t ASN_UNSIGNED32 = 0x42; // Gauge32 / Unsigned32

// Request kinds.
inline constexpr uint8_t SNMP_PDU_GET = 0xA0;
inline constexpr uint8_t SNMP_PDU_GETNEXT = 0xA1;
inline constexpr uint8_t SNMP_PDU_SET = 0xA3;

// Error status of a reply.
inline constexpr int32_t SNMP_ERRORSTATUS_NOERROR = 0;
inline constexpr int32_t SNMP_ERRORSTATUS_TOOBIG = 1;
inline constexpr int32_t SNMP_ERRORSTATUS_NOSUCHNAME = 2;
inline constexpr int32_t SNMP_ERRORSTATUS_BADVALUE = 3;
inline constexpr int32_t SNMP_ERRORSTATUS_READONLY = 4;
inline constexpr int32_t SNMP_ERRORSTATUS_GENERR = 5;

struct AsnOctetString {
    uint8_t* stream;
    uint32_t length;
    bool dynamic; // true: stream was allocated with malloc and is freed with the value
};

struct AsnObjectIdentifier {
    uint32_t idLength;
    uint32_t* ids;
};

struct AsnAny {
    uint8_t asnType;
    union {
        int32_t number;
        uint32_t unsignedNumber;
        AsnOctetString string;
        AsnObjectIdentifier object;
    } asnValue;
};

struct SnmpVarBind {
    AsnObjectIdentifier name;
    AsnAny value;
};

struct SnmpVarBindList {
    SnmpVarBind* list;
    uint32_t len;
};

// Entry points of the agent module, looked up by these names.
inline constexpr const char* kSnmpExtensionInitName = "SnmpExtensionInit";
inline constexpr const char* kSnmpExtensionQueryName = "SnmpExtensionQuery";
using SnmpExtensionInitFn = bool (*)(uint32_t uptimeReference, void** trapEvent, AsnObjectIdentifier* supportedView);
using SnmpExtensionQueryFn = bool (*)(uint8_t pduType, SnmpVarBindList* bindings, int32_t* errorStatus,
                                      int32_t* errorIndex);

// Copies src into dst (dst's previous contents are not released). False when memory
// runs out; dst is then empty.
inline bool SnmpUtilOidCpy(AsnObjectIdentifier* dst, const AsnObjectIdentifier* src)
{
    dst->idLength = 0;
    dst->ids = nullptr;
    if (!src || src->idLength == 0 || !src->ids)
        return true;
    auto* ids = static_cast<uint32_t*>(std::malloc(sizeof(uint32_t) * src->idLength));
    if (!ids)
        return false;
    std::memcpy(ids, src->ids, sizeof(uint32_t) * src->idLength);
    dst->ids = ids;
    dst->idLength = src->idLength;
    return true;
}

inline void SnmpUtilOidFree(AsnObjectIdentifier* oid)
{
    if (!oid)
        return;
    std::free(oid->ids);
    oid->ids = nullptr;
    oid->idLength = 0;
}

// Releases what a value owns and leaves it NULL.
inline void SnmpUtilAsnAnyFree(AsnAny* any)
{
    if (!any)
        return;
    if ((any->asnType == ASN_OCTETSTRING || any->asnType == ASN_IPADDRESS) && any->asnValue.string.dynamic)
        std::free(any->asnValue.string.stream);
    else if (any->asnType == ASN_OBJECTIDENTIFIER)
        std::free(any->asnValue.object.ids);
    any->asnType = ASN_NULL;
    std::memset(&any->asnValue, 0, sizeof any->asnValue);
}

inline void SnmpUtilVarBindFree(SnmpVarBind* vb)
{
    if (!vb)
        return;
    SnmpUtilOidFree(&vb->name);
    SnmpUtilAsnAnyFree(&vb->value);
}

// Lexicographic order of object identifiers (a proper prefix sorts first).
inline int SnmpUtilOidCmp(const uint32_t* a, uint32_t aLen, const uint32_t* b, uint32_t bLen)
{
    const uint32_t n = aLen < bLen ? aLen : bLen;
    for (uint32_t i = 0; i < n; ++i) {
        if (a[i] != b[i])
            return a[i] < b[i] ? -1 : 1;
    }
    return aLen == bLen ? 0 : (aLen < bLen ? -1 : 1);
}

} // namespace kv
