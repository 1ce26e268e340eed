/* Chain operations for a stratum session over the chain RPC client.
 *
 * vek_chain_rpc_adapter_init stores the client, vek_chain_rpc_adapter_bind
 * fills a vek_chain_ops table with the adapter as its context. The tip
 * operation fetches a whole mining template and reports its base id; submit
 * sends the whole block with the submit-work method. RPC statuses become
 * session statuses through one constant table. Each operation holds a
 * 1052017-byte buffer on the calling thread's stack. */
#ifndef VEK_CHAIN_RPC_ADAPTER_H
#define VEK_CHAIN_RPC_ADAPTER_H

#include "vek_rpc_client.h"
#include "vek_stratum.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct vek_chain_rpc_adapter {
    vek_rpc_client *rpc; /* not owned; must outlive every use of the table */
} vek_chain_rpc_adapter;

void vek_chain_rpc_adapter_init(vek_chain_rpc_adapter *adapter, vek_rpc_client *rpc);
void vek_chain_rpc_adapter_bind(vek_chain_rpc_adapter *adapter, vek_chain_ops *ops);

#ifdef __cplusplus
}
#endif

#endif
