// The SNMP answer path of the remote reader: arbitrary bytes decoded by net-snmp as
// answer PDUs, one after another, each handed to the walk's check as a walk of
// one of the tables read (first byte) takes it. Nothing may crash, and a walk
// ends (ended or fault) or runs out of answers, never loops.
#include "viewer/remote/snmpanswer.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    kv::SnmpWalk walk(kv::SnmpTable(data[0] % 5));
    std::vector<u_char> bytes(data + 1, data + size);
    size_t offset = 0;
    for (int answers = 0; answers < 32 && offset < bytes.size(); ++answers) {
        netsnmp_pdu* pdu = snmp_pdu_create(SNMP_MSG_RESPONSE);
        size_t length = bytes.size() - offset;
        const size_t before = length;
        const int parsed = snmp_pdu_parse(pdu, bytes.data() + offset, &length);
        std::string fault;
        kv::AnswerOutcome outcome = kv::AnswerOutcome::Fault;
        if (parsed == 0)
            outcome = kv::TakeAnswer(walk, pdu->variables, fault);
        snmp_free_pdu(pdu);
        if (parsed != 0 || outcome != kv::AnswerOutcome::More || length >= before)
            break;
        offset += before - length;
    }
    return 0;
}
