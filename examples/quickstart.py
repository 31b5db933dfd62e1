"""A first look at korvel_gateway: the module and the contract versions it speaks."""

import korvel_gateway

print(korvel_gateway.__doc__)
print("exports:", ", ".join(korvel_gateway.__all__))
print("wire contract version:", korvel_gateway.wire_contract_version())
print("chat contract version:", korvel_gateway.chat_contract_version())
print("chat contract minor:", korvel_gateway.chat_contract_minor())
